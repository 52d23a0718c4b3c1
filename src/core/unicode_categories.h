// Unicode general category of a code point. The table behind it is generated at
// build time from the Unicode character database (tools/unicode/gen_categories.py);
// the number-space character class of the text-to-number conversion reads it.
// Owns nothing but the constant table.
#pragma once

#include <cstdint>

// Category numbers as the table stores them; 0 is never stored.
enum UnicodeCategory : int {
  kUnicodeCategoryLu = 1,   // letter, uppercase
  kUnicodeCategoryLl = 2,   // letter, lowercase
  kUnicodeCategoryLt = 3,   // letter, titlecase
  kUnicodeCategoryLm = 4,   // letter, modifier
  kUnicodeCategoryLo = 5,   // letter, other
  kUnicodeCategoryMn = 6,   // mark, nonspacing
  kUnicodeCategoryMc = 7,   // mark, spacing combining
  kUnicodeCategoryMe = 8,   // mark, enclosing
  kUnicodeCategoryNd = 9,   // number, decimal digit
  kUnicodeCategoryNl = 10,  // number, letter
  kUnicodeCategoryNo = 11,  // number, other
  kUnicodeCategoryPc = 12,  // punctuation, connector
  kUnicodeCategoryPd = 13,  // punctuation, dash
  kUnicodeCategoryPs = 14,  // punctuation, open
  kUnicodeCategoryPe = 15,  // punctuation, close
  kUnicodeCategoryPi = 16,  // punctuation, initial quote
  kUnicodeCategoryPf = 17,  // punctuation, final quote
  kUnicodeCategoryPo = 18,  // punctuation, other
  kUnicodeCategorySm = 19,  // symbol, math
  kUnicodeCategorySc = 20,  // symbol, currency
  kUnicodeCategorySk = 21,  // symbol, modifier
  kUnicodeCategorySo = 22,  // symbol, other
  kUnicodeCategoryZs = 23,  // separator, space
  kUnicodeCategoryZl = 24,  // separator, line
  kUnicodeCategoryZp = 25,  // separator, paragraph
  kUnicodeCategoryCc = 26,  // control
  kUnicodeCategoryCf = 27,  // format
  kUnicodeCategoryCs = 28,  // surrogate
  kUnicodeCategoryCo = 29,  // private use
  kUnicodeCategoryCn = 30,  // unassigned
};

// The general category of codePoint. Values above U+10FFFF are not code points
// and report Cn.
int Unicode_GetCategory(uint32_t codePoint);
