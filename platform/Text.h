// Text and paths between the host and the world around it. The host's text (tag names and the
// other table texts, STRING values as the driver hands them) is Windows-1252; JSON is UTF-8; a
// console shows its own code page (UTF-8 on POSIX terminals); command-line arguments come in the
// system's narrow encoding (the ANSI code page on Windows, UTF-8 on POSIX). Paths that the
// driver and the tools hand to the file system's narrow calls are in that same narrow encoding,
// and std::filesystem paths are made from and turned into it only here, so that a folder named
// "Anlage Süd" is the same folder for every tool and for the driver.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace plat {

// Every byte is a character: the five bytes Windows-1252 leaves undefined become U+0081 and
// so on, as Windows converts them, so that any host text converts and converts back unchanged.
std::string HostToUtf8(std::string_view host);
// None when the text is no UTF-8 or holds a character that Windows-1252 has not.
std::optional<std::string> Utf8ToHost(std::string_view utf8);

// Host text as the console of this program shows it.
std::string HostToConsole(std::string_view host);
// A command-line argument (a tag name, a value to write) as host text. On POSIX an argument that
// is no UTF-8, or holds a character Windows-1252 lacks, is taken byte for byte.
std::string ArgumentToHost(std::string_view argument);
// Text from a file a person wrote (a project description): UTF-8 when it is UTF-8, else taken to
// be host text already.
std::string FileTextToHost(std::string_view text);

// Text from a file a person wrote in the narrow encoding (an INI value such as a folder): UTF-8
// text becomes the ANSI code page on Windows; POSIX takes it as it is.
std::string FileTextToNarrow(std::string_view text);

// A path in the narrow encoding of the driver's file calls, and back.
std::filesystem::path PathFromNarrow(const std::string& strNarrow);
std::string NarrowPath(const std::filesystem::path& path);

} // namespace plat
