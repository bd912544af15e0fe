/*
 * Process entry point: runs repl_main and returns its status as the exit code.
 */
#include "js_repl/server.h"

int main() { return orvo::js_repl::repl_main(); }
