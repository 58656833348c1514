#include "platform/Text.h"

#include <windows.h>

namespace plat {
namespace {

constexpr UINT kHostCodePage = 1252;

std::wstring Wide(std::string_view s, UINT nCodePage)
{
    if (s.empty())
        return std::wstring();
    int n = MultiByteToWideChar(nCodePage, 0, s.data(), int(s.size()), nullptr, 0);
    std::wstring w(size_t(n > 0 ? n : 0), L'\0');
    if (n > 0)
        MultiByteToWideChar(nCodePage, 0, s.data(), int(s.size()), w.data(), n);
    return w;
}

std::string Narrow(const std::wstring& w, UINT nCodePage)
{
    if (w.empty())
        return std::string();
    int n = WideCharToMultiByte(nCodePage, 0, w.data(), int(w.size()), nullptr, 0, nullptr, nullptr);
    std::string s(size_t(n > 0 ? n : 0), '\0');
    if (n > 0)
        WideCharToMultiByte(nCodePage, 0, w.data(), int(w.size()), s.data(), n, nullptr, nullptr);
    return s;
}

} // namespace

// Output to a pipe or file has no console; it gets the code page a console would have (OEM).
std::string HostToConsole(std::string_view host)
{
    UINT nCodePage = GetConsoleOutputCP();
    return Narrow(Wide(host, kHostCodePage), nCodePage ? nCodePage : CP_OEMCP);
}

std::string ArgumentToHost(std::string_view argument)
{
    return Narrow(Wide(argument, CP_ACP), kHostCodePage);
}

std::string FileTextToNarrow(std::string_view text)
{
    if (text.empty() || MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), int(text.size()), nullptr, 0) <= 0)
        return std::string(text);
    return Narrow(Wide(text, CP_UTF8), CP_ACP);
}

// On Windows libstdc++ turns a std::filesystem path into narrow text as UTF-8 and makes one from
// narrow text byte by byte, while the narrow file calls (fopen, CreateFileA) take the ANSI code
// page: the conversion goes by way of the wide path.
std::filesystem::path PathFromNarrow(const std::string& strNarrow)
{
    return std::filesystem::path(Wide(strNarrow, CP_ACP));
}

std::string NarrowPath(const std::filesystem::path& path)
{
    return Narrow(path.wstring(), CP_ACP);
}

} // namespace plat
