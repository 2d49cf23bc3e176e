#pragma once
// UTF-8 checks for text that arrives from outside: request lines, texts from
// the media libraries and from child processes.

#include <string>
#include <string_view>

// Bytes that are not valid UTF-8 become U+FFFD, one per maximal bad subpart.
std::string replaceInvalidUtf8(std::string_view bytes);

bool isValidUtf8(std::string_view bytes);
