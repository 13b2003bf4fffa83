#pragma once
// The range tables behind is_print (generated into core/unicode_print_table.cpp by
// scripts/gen-unicode-print). print16/print32 hold sorted lo, hi pairs; the not_print
// lists hold sorted exceptions inside those ranges (not_print32 as the low 16 bits of
// characters below U+20000).

#include <cstddef>
#include <cstdint>

namespace zerva::core::unicode {

extern const char kUnicodeVersion[];
extern const uint16_t print16[];
extern const size_t print16_size;
extern const uint16_t not_print16[];
extern const size_t not_print16_size;
extern const uint32_t print32[];
extern const size_t print32_size;
extern const uint16_t not_print32[];
extern const size_t not_print32_size;

} // namespace zerva::core::unicode
