// The line format of the program's own records in the data directory (the undo journal, the list
// of kept data): a text as `tag` " " length ":" value "\n", so that a name may hold any byte, and
// numbers as `word` followed by decimal numbers, each after one space, and "\n".
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>

namespace upgrade {

void PutText(std::string& out, const char* tag, const std::string& value);
void PutNumbers(std::string& out, const char* word, std::initializer_list<uint64_t> numbers);

// Reads a text at `*at` and moves `*at` behind it; false when none stands there.
bool GetText(const std::string& in, size_t* at, std::string* tag, std::string* value);
// Reads `word` and `count` numbers at `*at` into `numbers`; false when they do not stand there.
bool GetNumbers(const std::string& in, size_t* at, const std::string& word, size_t count,
                uint64_t* numbers);

}  // namespace upgrade
