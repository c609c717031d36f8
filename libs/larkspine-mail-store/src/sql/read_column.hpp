// Row decoding: reads one column into `raw.<field>` with the given Statement
// reader, returning its error from the enclosing function. Expects `row` (the
// Statement) and `raw` (the record being filled) in scope.
#pragma once

#define LARKSPINE_READ(field, reader, index)           \
  do {                                                 \
    auto value = row.reader(index);                    \
    if (!value) return std::unexpected(value.error()); \
    raw.field = std::move(*value);                     \
  } while (false)
