#include "platform/Text.h"

namespace plat {

// POSIX terminals, arguments and file names speak UTF-8.
std::string HostToConsole(std::string_view host)
{
    return HostToUtf8(host);
}

std::string ArgumentToHost(std::string_view argument)
{
    return FileTextToHost(argument);
}

std::string FileTextToNarrow(std::string_view text)
{
    return std::string(text);
}

std::filesystem::path PathFromNarrow(const std::string& strNarrow)
{
    return std::filesystem::path(strNarrow);
}

std::string NarrowPath(const std::filesystem::path& path)
{
    return path.string();
}

} // namespace plat
