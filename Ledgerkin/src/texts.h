// The collector's texts in its four languages, and the marks set in its rich-text boxes.
#pragma once

#include <string>

namespace ledgerkin {

/// A bold (or bold and underlined) run inside a rich-text box: offset and length in characters.
struct Mark {
    int offset = 0;
    int length = 0;
};

struct FormTexts {
    const char* caption; ///< the form's caption and Label1
    const char* label2;
    const char* label3;
    const char* radioButton1;
    const char* radioButton2;
    const char* label4;
    const char* memo1;
    const char* memo2;
    const char* label5;
    const char* label6;
    const char* label10;
    const char* label7;
    const char* memo3;
    const char* memo4;
    const char* buttonLanguage;
    const char* buttonPrint;
    const char* buttonExtract;
    const char* buttonClose;
    const char* msgSuiteMissing;
    const char* msgToolMissing;
    /// Shown when a tool neither ended nor answered within its limit.
    const char* msgToolTimedOut;
    const char* fileFilterName; ///< the file dialog's filter is "<name> (*.xml)"
    Mark memo1Bold;
    Mark memo2Bold;
    Mark memo2BoldUnderlined;
    Mark memo3Bold;
    Mark memo4Bold;
};

struct PrinterTexts {
    const char* caption;
    const char* labelPrinter;
    const char* buttonOk;
    const char* buttonCancel;
};

/// The texts of a language code (case ignored); any code but FR, NL and DE gives the English ones.
const FormTexts& formTexts(const std::string& language);
/// The printer dialog's texts (FR, NL, DE; any other code the English ones).
const PrinterTexts& printerTexts(const std::string& language);
/// Which set of language pictures a code shows: "fr", "nl" or "en" (DE included).
std::string pictureSet(const std::string& language);

} // namespace ledgerkin
