// The branding resources as the wizard forms their paths: pictures and animations of both
// brandings, icons, style sheets and the translations in the four languages.
#include <gtest/gtest.h>

#include <QApplication>
#include <QFile>
#include <QImageReader>
#include <QPushButton>
#include <QTranslator>

#include <string>

namespace {

// Folder names used for the logo, style sheet and translation checks. A branding added here needs
// all of those, while pictures and icons have tables of their own.
const char* const kBrandings[] = {"GRESK_VALMOR", "ZOR_LAYER"};

// Opens each picture by the path the wizard forms and compares it with the table, then checks
// which padlocks exist and how the logos are stored. Replacing a picture with one of another size
// or frame count means changing its row.
TEST(KindlerResources, PicturesAndAnimationsOfBothBrandings)
{
    struct {
        const char* branding;
        const char* file;
        int width;
        int height;
        // Compared for GIF files only; 1 marks a still picture.
        int frames;
    } rows[] = {
        {"GRESK_VALMOR", "KindlerConnectReaderPPR.gif", 232, 232, 7},
        {"GRESK_VALMOR", "KindlerInsertCardPPR.gif", 232, 232, 13},
        {"GRESK_VALMOR", "KindlerRemoveCardPPR.gif", 232, 232, 18},
        {"GRESK_VALMOR", "KindlerWait.gif", 96, 96, 23},
        {"GRESK_VALMOR", "EnterPin.gif", 195, 195, 1},
        {"GRESK_VALMOR", "ChangePin.gif", 195, 195, 1},
        {"GRESK_VALMOR", "padlock.png", 220, 200, 1},
        {"GRESK_VALMOR", "logo.bmp", 158, 34, 1},
        {"GRESK_VALMOR", "smartcard.png", 487, 307, 1},
        {"ZOR_LAYER", "KindlerConnectReaderPPR.gif", 192, 175, 2},
        {"ZOR_LAYER", "KindlerInsertCardPPR.gif", 192, 175, 7},
        {"ZOR_LAYER", "KindlerRemoveCardPPR.gif", 192, 175, 7},
        {"ZOR_LAYER", "KindlerWait.gif", 96, 96, 20},
        {"ZOR_LAYER", "EnterPin.gif", 192, 175, 2},
        {"ZOR_LAYER", "ChangePin.gif", 192, 175, 2},
        {"ZOR_LAYER", "padlock.png", 220, 200, 1},
        {"ZOR_LAYER", "padlock-green.png", 220, 200, 1},
        {"ZOR_LAYER", "padlock-redcross.png", 220, 200, 1},
        {"ZOR_LAYER", "logo.bmp", 57, 56, 1},
        {"ZOR_LAYER", "smartcard.png", 688, 445, 1},
    };
    for (const auto& r : rows) {
        // The wizard writes the picture paths without a slash after the colon.
        QString path = QString(":ui/images/%1/%2").arg(r.branding, r.file);
        // Names the path in each failure below, since all rows share the same lines.
        SCOPED_TRACE(path.toStdString());
        QImageReader reader(path);
        // An unreadable file ends the test here, because size, frames and pixels would only add
        // failures that follow from it.
        ASSERT_TRUE(reader.canRead()) << reader.errorString().toStdString();
        EXPECT_EQ(reader.size(), QSize(r.width, r.height));
        if (QString(r.file).endsWith(".gif")) {
            EXPECT_EQ(reader.imageCount(), r.frames);
            // A single frame has nothing to repeat, so the loop count matters only for real
            // animations, which must not stop while the user is still busy with the reader or
            // card.
            if (r.frames > 1) {
                EXPECT_EQ(reader.loopCount(), -1); // for ever
            }
        }
        // canRead looks only at the start of the data; decoding the first frame shows that the
        // pixels can be read as well.
        EXPECT_FALSE(reader.read().isNull());
    }
    // The bank edition's padlock never changes colour: it has no coloured padlocks.
    EXPECT_FALSE(QFile::exists(":/ui/images/GRESK_VALMOR/padlock-green.png"));
    EXPECT_FALSE(QFile::exists(":/ui/images/GRESK_VALMOR/padlock-redcross.png"));
    // The built-in bank logos are 32-bit bitmaps.
    for (const char* b : kBrandings) {
        QFile logo(QString(":/ui/images/%1/logo.bmp").arg(b));
        ASSERT_TRUE(logo.open(QIODevice::ReadOnly));
        // 30 bytes reach just past the bit depth: 14 bytes of file header, then 14 bytes into the
        // info header, put that two-byte field at offsets 28 and 29.
        QByteArray header = logo.read(30);
        EXPECT_EQ(header.left(2), "BM");
        // The field is little endian, so its low byte at offset 28 holds the whole value 32.
        EXPECT_EQ(static_cast<unsigned char>(header[28]), 32) << b;
    }
}

// Checks that each icon holds exactly the listed sizes, by width alone.
TEST(KindlerResources, IconsOfBothBrandings)
{
    struct {
        const char* path;
        // Must be written from largest to smallest, as the widths found are sorted that way before
        // the comparison.
        QList<int> sizes;
    } rows[] = {{":/ui/icons/GRESK_VALMOR/Kindler.ico", {16}},
                {":/ui/icons/ZOR_LAYER/Kindler.ico", {256, 128, 64, 48, 32, 16}}};
    for (const auto& r : rows) {
        QImageReader reader(r.path);
        ASSERT_EQ(reader.imageCount(), r.sizes.size()) << r.path;
        QList<int> sizes;
        for (int i = 0; i < reader.imageCount(); ++i) {
            // Selects the picture that the next read decodes; an icon file holds several pictures
            // of different sizes.
            reader.jumpToImage(i);
            sizes << reader.read().width();
        }
        // The order of the pictures inside the file does not matter, only which sizes there are.
        std::sort(sizes.begin(), sizes.end(), std::greater<int>());
        EXPECT_EQ(sizes, r.sizes) << r.path;
    }
}

// Global because a Qt message handler is a plain function without a context argument, so it has
// nowhere else to put the texts.
QStringList g_warnings;
// Stands in for Qt's message handler while a style sheet is applied. Everything above debug level
// is kept, informational messages included, and nothing is printed meanwhile.
void keepWarnings(QtMsgType type, const QMessageLogContext&, const QString& text)
{
    if (type != QtDebugMsg) {
        g_warnings << text;
    }
}

// Qt reports a faulty style sheet only through its message log, so the test applies each sheet to
// a real button and expects that log to stay empty.
TEST(KindlerResources, StyleSheetsOfBothBrandingsApply)
{
    for (const char* b : kBrandings) {
        SCOPED_TRACE(b);
        QFile file(QString(":/ui/styles/%1/AppStyleSheet.qss").arg(b));
        ASSERT_TRUE(file.open(QIODevice::ReadOnly | QIODevice::Text));
        QString sheet = QString::fromUtf8(file.readAll());
        for (const char* selector : {"QPushButton#btnOK:enabled:hover", "QPushButton#btnCancel:disabled",
                                     "QPushButton#btnHelp:pressed", "QLabel#lblPadlock", "QMainWindow#MainWindow"}) {
            EXPECT_TRUE(sheet.contains(selector)) << selector;
        }
        // The width tells the two sheets apart, which catches one being stored under the other's
        // folder. The std::string makes this a comparison of text; two char pointers would be
        // compared by address.
        EXPECT_TRUE(sheet.contains(std::string(b) == "GRESK_VALMOR" ? "width: 104px" : "width: 57px"));

        // The list outlives the loop, so messages of the previous branding would otherwise count
        // against this one.
        g_warnings.clear();
        // Installed before the sheet is set, as parsing it may already produce warnings.
        auto previous = qInstallMessageHandler(keepWarnings);
        qApp->setStyleSheet(sheet);
        QPushButton ok("OK");
        // The name has to be there before polishing, or the rules for QPushButton#btnOK would not
        // match this button.
        ok.setObjectName("btnOK");
        // Applies the style without showing the button.
        ok.ensurePolished();
        // The previous handler comes back before the check, so messages from later code are
        // handled as usual.
        qInstallMessageHandler(previous);
        EXPECT_TRUE(g_warnings.isEmpty()) << g_warnings.join("\n").toStdString();
        // The sheet belongs to the whole application and would otherwise style the widgets of
        // later tests.
        qApp->setStyleSheet(QString());
    }
}

// QTranslator returns an empty text when it has no entry; the source then stands in for it, as it
// does in the running application. A missing entry therefore shows up as the English text.
QString tr(QTranslator& t, const char* context, const char* source)
{
    QString text = t.translate(context, source);
    return text.isEmpty() ? QString::fromUtf8(source) : text;
}

// Runs every row against eight files, two brandings in four languages. The context matters as much
// as the source: "Cancel" is "Annuleer" in MainWindow but "Annuleren" in zorvak::StateError.
// Blanks at the end, as in "Temporary ", must survive translation because the comparison is exact.
TEST(KindlerResources, TranslationsInFourLanguagesForBothBrandings)
{
    struct {
        const char* context;
        const char* source;
        const char* fr;
        const char* nl;
        const char* de;
    } rows[] = {
        {"MainWindow", "Cancel", "Annuler", "Annuleer", "Abbrechen"},
        {"MainWindow", "Close", "Fermer", "Sluiten", "Schließen"},
        {"MainWindow", "PIN:", "Code PIN:", "Pincode:", "PIN-Code:"},
        {"MainWindow", "Temporary ", "Temporaire ", "Tijdelijk ", "Vorübergehend "},
        {"zorvak::StateError", "Retry", "Réessayer", "Opnieuw proberen", "Erneut versuchen"},
        {"zorvak::StateError", "Cancel", "Annuler", "Annuleren", "Abbrechen"},
        {"zorvak::StateCheckConfig", "Check Configuration", "Vérifier la configuration", "Controleer de configuratie",
         "Konfiguration überprüfen"},
        {"zorvak::StateIdentify", "Identify", "Identification", "Identificatie", "Identifikation"},
        {"zorvak::StateRemoveCard", "Congratulations", "Félicitations", "Gefeliciteerd", "Herzlichen Glückwunsch"},
        {"zorvak::StateSplashScreen", "...Please wait...", "...Patientez s'il vous plaît...", "...Even geduld aub ...",
         "...Warten Sie bitte ..."},
        {"QObject", "More info", "plus d'info", "Meer info", "Mehr info"},
        {"QObject", "Something went wrong.<br>Click the following link for more information (Error ",
         "Une erreur s'est produite.<br>Cliquez sur le lien ci-dessous pour plus d'informations (Error ",
         "Er ging iets mis.<br>Klik op de onderstaande link voor meer informatie (Error ",
         "Ein Fehler trat auf.<br>Für weitere Informationen auf den Link unten klicken (Error "},
        {"zorvak::StateIdentify", "Retries left: %1", "Tentatives restantes: %1", "Nog resterende pogingen: %1",
         "Verbleibende Versuche: %1"},
        {"zorvak::StateChangePassword", "retries left", "tentatives restantes", "nog resterende pogingen",
         "verbleibende Versuche"},
        {"MainWindow", "Initial Text", "Texte initial", "Begintekst", "Initial Text"},
    };
    for (const char* b : kBrandings) {
        for (const char* lang : {"en", "fr", "nl", "de"}) {
            SCOPED_TRACE(std::string(b) + " " + lang);
            QTranslator t;
            ASSERT_TRUE(t.load(QString(":/translations/%1/KindlerUnified_%2").arg(b, lang)));
            for (const auto& r : rows) {
                // English expects the source text itself, whether the file holds an entry or the
                // fallback supplies it.
                const char* expected = std::string(lang) == "en"   ? r.source
                                       : std::string(lang) == "fr" ? r.fr
                                       : std::string(lang) == "nl" ? r.nl
                                                                   : r.de;
                EXPECT_EQ(tr(t, r.context, r.source).toStdString(), expected) << r.source;
            }
        }
    }
}

TEST(KindlerResources, TheBankEditionNamesItsOwnCareDesk)
{
    // Lookup keys, which must match the source text in the translation files character by
    // character.
    const char* contact = "Please contact Zorvak Customer Care before trying again";
    const char* agree =
        "If that is the case, click \"I agree\". Otherwise, click \"Cancel\" and contact Zorvak Customer Care";
    struct {
        const char* branding;
        const char* lang;
        const char* context;
        const char* source;
        const char* text;
    } rows[] = {
        {"ZOR_LAYER", "nl", "zorvak::StateIdentify", contact,
         "Neem contact op met Zorvak Customer Care voordat u het opnieuw probeert"},
        {"GRESK_VALMOR", "nl", "zorvak::StateIdentify", contact,
         "Neem contact op met GRESK Tollan Customer Care voordat u het opnieuw probeert"},
        {"GRESK_VALMOR", "fr", "zorvak::StateChangePassword", contact,
         "Contactez GRESK Tollan Customer Care avant d'essayer à nouveau"},
        {"GRESK_VALMOR", "en", "zorvak::StateChangePassword", contact,
         "Please contact GRESK Tollan Customer Care before trying again"},
        {"ZOR_LAYER", "en", "MainWindow", agree,
         "If that is the case, click \"I agree\". Otherwise, click \"Cancel\" and contact Zorvak Customer Care."},
        {"GRESK_VALMOR", "de", "MainWindow", agree,
         "Wenn dies der Fall ist, klicken Sie auf \"Ich bin einverstanden\". Wenn nicht, klicken Sie auf "
         "\"Abbrechen\" und wenden Sie sich an GRESK Tollan Customer Care."},
    };
    for (const auto& r : rows) {
        QTranslator t;
        ASSERT_TRUE(t.load(QString(":/translations/%1/KindlerUnified_%2").arg(r.branding, r.lang)));
        EXPECT_EQ(tr(t, r.context, r.source).toStdString(), r.text) << r.branding << " " << r.lang;
    }
}

// QTranslator::load also tries shorter names, cut at the underscores, so a plain KindlerUnified
// file in the same folder would make the "es" load succeed. Both loads must fail, and no style
// sheet may exist for an unknown branding.
TEST(KindlerResources, UnknownBrandingsAndLanguagesFindNothing)
{
    QTranslator t;
    EXPECT_FALSE(t.load(":/translations/OTHER_BANK/KindlerUnified_en"));
    EXPECT_FALSE(t.load(":/translations/ZOR_LAYER/KindlerUnified_es"));
    EXPECT_FALSE(QFile::exists(":/ui/styles/OTHER_BANK/AppStyleSheet.qss"));
}

} // namespace
