/*
 * Reads program arguments in two separate ways: by position for the language and environment of
 * the test mode, and by option letter, in any order, for the wizard. Both parse overloads end in
 * parseOne, which checks one option, keeps its value in a member and, with apply, also writes it
 * to the ConfigUnified store. Members are not cleared between calls, so a later parse adds to what
 * an earlier one left.
 */
#include "command_line.h"

#include "config_unified.h"

namespace zorvak {

bool isTestModeSwitch(const QString& firstArgument)
{
    const QString upper = firstArgument.toUpper();
    return upper == "-T:Y" || upper == "-T:YES";
}

// Index 0 holds the switch itself, so the language is looked for at index 1 and the environment at
// index 2. "-e:Acc" at index 2 gives "acc"; at index 1 it is ignored. An unknown value leaves the
// default in place.
TestModeArguments testModeArguments(const QStringList& arguments)
{
    TestModeArguments result;
    if (arguments.size() >= 2) {
        const QString language = arguments[1].toUpper();
        if (language == "-L:FR" || language == "-L:NL" || language == "-L:DE") {
            result.language = language.mid(3);
        }
    }
    if (arguments.size() >= 3) {
        const QString environment = arguments[2].toUpper();
        if (environment == "-E:BETA" || environment == "-E:ACC" || environment == "-E:DEV") {
            result.environment = environment.mid(3).toLower();
        }
    }
    return result;
}

bool CommandLine::parse(int argc, const char* const* argv, bool apply)
{
    QStringList arguments;
    for (int i = 1; i < argc; ++i) {
        arguments << QString::fromLocal8Bit(argv[i]);
    }
    return parse(arguments, apply);
}

bool CommandLine::parse(const QStringList& arguments, bool apply)
{
    // The first refused option ends the loop; with apply, the options before it are already in the
    // store.
    for (const QString& argument : arguments) {
        if (!parseOne(argument, apply)) {
            return false;
        }
    }
    return !m_host.isEmpty() || !m_path.isEmpty() || !m_port.isEmpty();
}

bool CommandLine::parseOne(const QString& argument, bool apply)
{
    const QString option = argument.trimmed();
    if (option.size() < 3) {
        return false;
    }
    // " /P=443 " splits into '/', 'P', '=' and "443". The case of the key counts: 'P' is the port,
    // 'p' the path.
    const QChar prefix = option[0], key = option[1], separator = option[2];
    if ((prefix != '-' && prefix != '/') || (separator != ':' && separator != '=')) {
        return false;
    }
    const QString value = option.mid(3).trimmed();
    QString stored;
    const char* setting = nullptr;
    QString* field = nullptr;
    switch (key.unicode()) {
    case 'A': {
        const QString upper = value.toUpper();
        if (upper != "Y" && upper != "YES" && upper != "N" && upper != "NO") {
            return false;
        }
        stored = upper;
        setting = "AlphaNumericPin";
        field = &m_alphaNumeric;
        break;
    }
    case 'B': {
        const QString upper = value.toUpper();
        if (upper != "GRESK_VALMOR" && upper != "ZOR_LAYER") {
            return false;
        }
        stored = upper;
        setting = "Branding";
        field = &m_branding;
        break;
    }
    case 'G':
        stored = value;
        setting = "BankLogoId";
        field = &m_bankLogoId;
        break;
    case 'H':
        stored = value;
        setting = "Host";
        field = &m_host;
        break;
    case 'L': {
        const QString upper = value.toUpper();
        // An unknown language is replaced, not refused: "-L:ES" on a fr_BE system stores "FR".
        stored = (upper == "EN" || upper == "FR" || upper == "NL" || upper == "DE")
                     ? upper
                     : ConfigUnified::systemLanguage(true).toUpper();
        setting = "Language";
        field = &m_language;
        break;
    }
    case 'P': {
        bool ok = false;
        const int port = value.toInt(&ok, 10);
        if (!ok || port == 0) {
            return false;
        }
        stored = value;
        setting = "Port";
        field = &m_port;
        break;
    }
    case 'U':
        stored = value;
        setting = "Url";
        field = &m_url;
        break;
    case 'p':
        stored = value;
        setting = "Path";
        field = &m_path;
        break;
    default:
        return false;
    }
    // Catches an option without a value, such as "-H:", before the member or the store is touched.
    if (stored.isEmpty()) {
        return false;
    }
    *field = stored;
    if (apply) {
        ConfigUnified::instance().setValue(setting, stored, true);
    }
    return true;
}

} // namespace zorvak
