// The modules a pickle names for its globals, read off its opcodes without
// the interpreter, so that an unpickler's host can import them in package
// order before the unpickler looks them up.
//
// Why: pickle's find_class imports "a.b" by taking the import lock of "a.b"
// first and then that of "a". A thread that meanwhile runs "import a" holds
// the lock of "a" and, inside it, asks for "a.b": the import system sees a
// cycle and fails one of the two imports (and a half-imported extension
// package such as numpy then cannot be imported again in that process).
// Importing "a", then "a.b", takes the locks in the order every import does.
//
// Thread-safe: reads only its input.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace lorvik::pickle_scan {

// The module names of the GLOBAL, INST and STACK_GLOBAL opcodes, each once,
// in order of first appearance. A STACK_GLOBAL counts when its module name
// was pushed as a string, or fetched from the memo where a string was put.
// Reading stops at STOP, at an opcode it does not know and where an argument
// runs past the end; what was found until then is returned.
std::vector<std::string> referenced_modules(std::span<const uint8_t> pickle);

}  // namespace lorvik::pickle_scan
