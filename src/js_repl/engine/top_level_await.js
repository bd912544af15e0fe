// Rewrites code that uses top-level await, which a script cannot hold, into a script
// that runs the code in an async function, the way Node's REPL does: declarations are
// hoisted out as globals and become assignments inside the function, so bindings outlive
// the call. Script semantics are kept: let and class become global lets, functions and
// every var outside a nested function (in blocks and for heads too) global vars, and a
// const a global that is read-only once its declaration has run.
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
  // A declaration that runs as an expression: the keyword becomes "void" and each
  // declarator an assignment to the global. A var without initialiser assigns nothing,
  // as redeclaring a var keeps its value.
  const assign = (declaration) => {
    const declarations = declaration.declarations;
    const several = declarations.length !== 1;
    edits.push([offset(declaration.loc.start), declaration.kind.length, several ? "void (" : "void"]);
    const declared = [];
    for (const d of declarations) {
      edits.push([offset(d.loc.start), 0, "("]);
      edits.push([offset(d.loc.end), 0, d.init || declaration.kind === "var" ? ")" : "=undefined)"]);
      names(d.id, declared);
    }
    if (several) edits.push([offset(declarations[declarations.length - 1].loc.end), 0, ")"]);
    return declared;
  };
  const hoistVar = (declared) => {
    if (declared.length) hoisted.push("var " + declared.join(", ") + ";");
  };
  // A var anywhere outside a nested function belongs to the script, as in a script: in
  // a block, a branch, a loop body or a for head.
  const functionLevel = (node, parent, key) => {
    if (!node || typeof node !== "object") return;
    if (Array.isArray(node)) {
      for (const n of node) functionLevel(n, parent, key);
      return;
    }
    switch (node.type) {
      case "FunctionDeclaration":
      case "FunctionExpression":
      case "ArrowFunctionExpression":
      case "ClassStatement":
      case "ClassExpression":
        return;
      case "VariableDeclaration":
        if (node.kind === "var") {
          if (key === "left" && (parent.type === "ForInStatement" || parent.type === "ForOfStatement")) {
            // for (var x of xs) becomes for (x of xs).
            edits.push([offset(node.loc.start), node.kind.length, ""]);
            const declared = [];
            for (const d of node.declarations) names(d.id, declared);
            hoistVar(declared);
          } else {
            hoistVar(assign(node));
          }
          for (const d of node.declarations) functionLevel(d.init, d, "init");
          return;
        }
        break;
    }
    for (const k of Object.keys(node)) {
      if (k !== "loc" && k !== "type") functionLevel(node[k], node, k);
    }
  };

  for (const statement of tree.body) {
    switch (statement.type) {
      case "ImportDeclaration":
      case "ExportDeclaration":
        return null;
      case "VariableDeclaration": {
        if (statement.kind === "const") {
          // The declaration stays a const inside the function; the global it makes is
          // read-only once set, in this call and later ones.
          const declared = [];
          for (const d of statement.declarations) names(d.id, declared);
          hoistVar(declared);
          edits.push([
            offset(statement.loc.end),
            0,
            ";" + declared.map((n) => "Object.defineProperty(this, " + JSON.stringify(n) + ", {value: " + n +
              ", writable: false});").join(" "),
          ]);
          for (const d of statement.declarations) functionLevel(d.init, d, "init");
          break;
        }
        if (statement.kind === "var") {
          functionLevel(statement, tree, "body");
          break;
        }
        const declared = assign(statement);
        if (declared.length) hoisted.push("let " + declared.join(", ") + ";");
        for (const d of statement.declarations) functionLevel(d.init, d, "init");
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
      default:
        functionLevel(statement, tree, "body");
    }
  }
  // Edits at one offset keep their order: a declarator's ")" comes before a const's
  // definitions after the statement.
  const order = edits.map((e, i) => [e, i]);
  order.sort((a, b) => b[0][0] - a[0][0] || b[1] - a[1]);
  let body = source;
  for (const [[at, removed, text]] of order) body = body.slice(0, at) + text + body.slice(at + removed);
  return hoisted.join(" ") + "(async () => {" + exported.join(" ") + "\n" + body + "\n})()";
})
