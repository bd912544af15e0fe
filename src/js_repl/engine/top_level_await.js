// Rewrites code that uses top-level await, which a script cannot hold, into a script
// that runs the code in an async function, the way Node's REPL does: top-level
// declarations are hoisted out as globals (let and const as let, functions and var as
// var) and become assignments inside the function, so bindings outlive the call.
// Evaluated in a private global that has Reflect.parse; answers the new source, or null
// when the code does not parse as a module body either (or imports or exports), in
// which case the script's own syntax error stands.
(function (source) {
  "use strict";
  let tree;
  try {
    tree = Reflect.parse(source, { target: "module" });
  } catch (e) {
    return null;
  }
  // Reflect.parse reports lines and columns, the columns in code points; edits need
  // offsets in UTF-16 units.
  const lineStarts = [0];
  for (let i = 0; i < source.length; i++) {
    const c = source.charCodeAt(i);
    if (c === 13 && source.charCodeAt(i + 1) === 10) i++;
    if (c === 10 || c === 13 || c === 0x2028 || c === 0x2029) lineStarts.push(i + 1);
  }
  const offset = (pos) => {
    let at = lineStarts[pos.line - 1];
    for (let n = 0; n < pos.column; n++) {
      const c = source.charCodeAt(at);
      at += c >= 0xd800 && c <= 0xdbff && (source.charCodeAt(at + 1) & 0xfc00) === 0xdc00 ? 2 : 1;
    }
    return at;
  };

  const names = (pattern, out) => {
    if (!pattern) return out;
    switch (pattern.type) {
      case "Identifier":
        out.push(pattern.name);
        break;
      case "ObjectPattern":
        for (const p of pattern.properties) names(p.type === "Property" ? p.value : p.argument || p.expression, out);
        break;
      case "ArrayPattern":
        for (const e of pattern.elements) names(e, out);
        break;
      case "AssignmentExpression":
        names(pattern.left, out);
        break;
      case "SpreadExpression":
      case "RestElement":
        names(pattern.expression || pattern.argument, out);
        break;
    }
    return out;
  };

  const edits = [];  // [offset, characters removed, text inserted]
  const hoisted = [];
  const exported = [];
  for (const statement of tree.body) {
    switch (statement.type) {
      case "ImportDeclaration":
      case "ExportDeclaration":
        return null;
      case "VariableDeclaration": {
        const declarations = statement.declarations;
        const several = declarations.length !== 1;
        edits.push([offset(statement.loc.start), statement.kind.length, several ? "void (" : "void"]);
        const declared = [];
        for (const d of declarations) {
          edits.push([offset(d.loc.start), 0, "("]);
          edits.push([offset(d.loc.end), 0, d.init ? ")" : "=undefined)"]);
          names(d.id, declared);
        }
        if (several) edits.push([offset(declarations[declarations.length - 1].loc.end), 0, ")"]);
        if (declared.length) hoisted.push((statement.kind === "var" ? "var " : "let ") + declared.join(", ") + ";");
        break;
      }
      case "FunctionDeclaration":
        // Function declarations stay where they are (they are hoisted inside the async
        // function); the global is assigned before any statement runs.
        hoisted.push("var " + statement.id.name + ";");
        exported.push("this." + statement.id.name + " = " + statement.id.name + ";");
        break;
      case "ClassStatement":
        if (statement.id) {
          // A declaration needs no ";" after its body; the assignment it becomes does.
          edits.push([offset(statement.loc.start), 0, statement.id.name + " = "]);
          edits.push([offset(statement.loc.end), 0, ";"]);
          hoisted.push("let " + statement.id.name + ";");
        }
        break;
    }
  }
  edits.sort((a, b) => b[0] - a[0]);
  let body = source;
  for (const [at, removed, text] of edits) body = body.slice(0, at) + text + body.slice(at + removed);
  return hoisted.join(" ") + "(async () => {" + exported.join(" ") + "\n" + body + "\n})()";
})
