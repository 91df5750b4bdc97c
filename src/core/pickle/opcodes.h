// The pickle opcodes lorvik writes and reads without the interpreter, by
// their names in the pickle format.
#pragma once

#include <cstdint>

namespace lorvik::pickle_ops {

enum Op : uint8_t {
  MARK = '(',
  STOP = '.',
  BININT = 'J',
  BININT1 = 'K',
  BININT2 = 'M',
  NONE = 'N',
  REDUCE = 'R',
  BINUNICODE = 'X',
  APPEND = 'a',
  BUILD = 'b',
  APPENDS = 'e',
  BINFLOAT = 'G',
  BINBYTES = 'B',
  EMPTY_SET = 0x8f,
  ADDITEMS = 0x90,
  FROZENSET = 0x91,
  NEWOBJ = 0x81,
  BINBYTES8 = 0x8e,
  SHORT_BINBYTES = 'C',
  BINGET = 'h',
  LONG_BINGET = 'j',
  SETITEM = 's',
  SETITEMS = 'u',
  TUPLE = 't',
  EMPTY_TUPLE = ')',
  EMPTY_LIST = ']',
  EMPTY_DICT = '}',
  PROTO = 0x80,
  TUPLE1 = 0x85,
  TUPLE2 = 0x86,
  TUPLE3 = 0x87,
  NEWTRUE = 0x88,
  NEWFALSE = 0x89,
  LONG1 = 0x8a,
  SHORT_BINUNICODE = 0x8c,
  BINUNICODE8 = 0x8d,
  STACK_GLOBAL = 0x93,
  MEMOIZE = 0x94,
  FRAME = 0x95,
};

}  // namespace lorvik::pickle_ops
