/*
 * Converts between one command line string and a list of arguments by the Windows quoting rules.
 * What quoteArgument produces comes back unchanged from splitCommandLine, as long as it does not
 * stand in the program position, which has simpler rules. CommandLineToArgvW runs its wide input
 * through UTF-8 and splitCommandLine, then packs the result into a single allocated block.
 */
#include <cstdlib>
#include <cstring>

#include "win/errors.h"
#include "win/machine.h"
#include "win/process.h"
#include "win/text.h"
#include "process_internal.h"

namespace win {

std::vector<std::string> splitCommandLine(std::string_view s, bool programFirst)
{
    std::vector<std::string> out;
    std::size_t i = 0;
    const std::size_t n = s.size();
    if (programFirst) {
        if (n == 0)
            return out;
        std::string program;
        if (s[0] == '"') {
            i = 1;
            while (i < n && s[i] != '"')
                program += s[i++];
            if (i < n)
                ++i;
        } else {
            while (i < n && s[i] != ' ' && s[i] != '\t')
                program += s[i++];
        }
        out.push_back(std::move(program));
    }
    for (;;) {
        while (i < n && (s[i] == ' ' || s[i] == '\t'))
            ++i;
        if (i >= n)
            break;
        std::string arg;
        bool quoted = false;
        while (i < n) {
            char c = s[i];
            if ((c == ' ' || c == '\t') && !quoted)
                break;
            if (c == '\\') {
                std::size_t k = 0;
                while (i + k < n && s[i + k] == '\\')
                    ++k;
                // Backslashes count as escapes only in front of a quote, and each pair gives one.
                // Three and a quote give one backslash and a literal quote; two and a quote give
                // one backslash and leave the quote to the next pass as a delimiter.
                if (i + k < n && s[i + k] == '"') {
                    arg.append(k / 2, '\\');
                    i += k;
                    if (k % 2 == 1) {
                        arg += '"';
                        ++i;
                    }
                } else {
                    arg.append(k, '\\');
                    i += k;
                }
                continue;
            }
            if (c == '"') {
                if (quoted && i + 1 < n && s[i + 1] == '"') {
                    arg += '"';
                    i += 2;
                    continue;
                }
                quoted = !quoted;
                ++i;
                continue;
            }
            arg += c;
            ++i;
        }
        out.push_back(std::move(arg));
    }
    return out;
}

std::string quoteArgument(std::string_view argument)
{
    if (!argument.empty() && argument.find_first_of(" \t\n\v\"") == std::string_view::npos)
        return std::string(argument);
    std::string out = "\"";
    std::size_t backslashes = 0;
    for (char c : argument) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        if (c == '"') {
            out.append(backslashes * 2 + 1, '\\');
        } else {
            out.append(backslashes, '\\');
        }
        backslashes = 0;
        out += c;
    }
    out.append(backslashes * 2, '\\');
    out += '"';
    return out;
}

LPWSTR* CommandLineToArgvW(LPCWSTR commandLine, int* argc)
{
    if (!argc) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    std::vector<WString> args;
    // Without a command line the result is the path of the running program alone.
    if (!commandLine || !*commandLine) {
        args.push_back(utf8ToWide(windowsPath(detail::selfPath())));
    } else {
        for (const auto& a : splitCommandLine(wideToUtf8(WStringView(commandLine)), true))
            args.push_back(utf8ToWide(a));
    }
    // The null-terminated pointer table comes first and the strings follow it, so one free of the
    // returned pointer releases everything.
    std::size_t bytes = (args.size() + 1) * sizeof(LPWSTR);
    for (const auto& a : args)
        bytes += (a.size() + 1) * sizeof(WCHAR);
    auto* block = static_cast<char*>(std::malloc(bytes));
    if (!block) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    auto** table = reinterpret_cast<LPWSTR*>(block);
    auto* text = reinterpret_cast<WCHAR*>(block + (args.size() + 1) * sizeof(LPWSTR));
    for (std::size_t i = 0; i < args.size(); ++i) {
        table[i] = text;
        std::memcpy(text, args[i].c_str(), (args[i].size() + 1) * sizeof(WCHAR));
        text += args[i].size() + 1;
    }
    table[args.size()] = nullptr;
    *argc = static_cast<int>(args.size());
    return table;
}

} // namespace win
