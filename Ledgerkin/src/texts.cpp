/*
 * Holds the user-visible texts as one constant table per language and picks a table by language
 * code. The three lookups each upper-case the code and compare it with the same short list,
 * falling back to English, so a new language has to be added to each of them. The tables consist
 * of literals and numbers only, so the returned references and the pointers in them stay valid for
 * the whole run.
 */
#include "texts.h"

#include "win/text.h"

namespace ledgerkin {

namespace {

// The values are matched to the fields of FormTexts by position alone. Nearly all of them are
// plain strings, so two swapped lines would still compile and show the wrong text; a new field
// needs its value at the same place in all four tables. The marks at the end are offsets into the
// memo texts: {64, 7} is the word "Extract" in the first memo, {0, 57} the first sentence of the
// second and {14, 13} its word "automatically". Rewording a memo therefore means counting its
// marks again.
const FormTexts kEnglish{
    "Zorvak Ledgerkin Tool",
    "This tool will allow to collect all the beneficiaries and debtors from the Zorvak Business suite 5.0 and "
    "prepare them for upload into Zorvak 6.",
    "Please change the option if not correct",
    "Option 1: Zorvak 6 is located on another PC",
    "Option 2: Zorvak 6 is running on this PC",
    "In order to prepare the counterparties for upload in Zorvak 6, you should proceed as follows.",
    "In order to export your beneficiaries and debtors, click on the Extract button and select a folder where the "
    "info may be saved.  Copy this folder to the other PC.",
    "Zorvak 6 will automatically perform this process for you.  Follow next actions to start uploading in Zorvak "
    "6.  Extract is not needed.",
    "The collection was successfull.  Please proceed to the Second Step.",
    "Go to Zorvak 6 Portal Site, go to eBanking.  Click on the Transactions tab to activate the tab.",
    "If you are already in Zorvak 6, please return to your browser to continue the browser session.",
    "Go to Zorvak 6 Portal Site",
    "Click on Counterparties in the navigation panel.",
    "Click on Upload of Counterparties and start uploading your counterparties",
    "Language",
    "Print",
    "Extract",
    "Close",
    "WQZ5 isn't installed on this PC !",
    "The tool for the extraction is missing !",
    "The tool for the extraction did not answer in time !",
    "XML Files",
    {64, 7},
    {0, 57},
    {14, 13},
    {9, 14},
    {9, 24},
};

// Offsets count characters, not UTF-8 bytes. "Extraire" in the first memo starts at character 70,
// but at byte 73, because three accented letters before it take two bytes each. The marks must
// therefore be applied to the decoded text.
const FormTexts kFrench{
    "Copier contreparties dans Zorvak",
    "Cet outil permettra de collecter tous les bénéficiaires et débiteurs d'Zorvak Business Suite 5.0 et de les "
    "préparer pour les télécharger dans Zorvak 6.",
    "Veuillez modifier l'option si elle est incorrecte",
    "Option 1: Zorvak 6 est installé sur un autre PC",
    "Option 2: Zorvak 6 fonctionne sur ce PC",
    "Vous devriez procéder comme suit afin de préparer les contreparties pour un téléchargement dans Zorvak 6.",
    "Afin d'exporter vos bénéficiaires et débiteurs, cliquez sur le bouton Extraire et sélectionnez un dossier où "
    "l'information peut être sauvegardée.  Copiez ce dossier sur l'autre PC.",
    "Zorvak 6 génèrera automatiquement ce traitement pour vous.  Suivez les étapes suivantes pour commencer à "
    "télécharger  dans Zorvak 6.  Il n'est pas nécessaire d'extraire.",
    "Collecte réussie.  Veuillez continuer.",
    "Reportez-vous au site du portail Zorvak 6, reportez vous à eBanking. Cliquez sur l'onglet Transactions pour "
    "activer l'onglet.",
    "Si vous travaillez déjà avec Zorvak 6, revenez dans votre explorateur pour continuer la session de navigation.",
    "Reportez-vous au site du portail Zorvak 6",
    "Cliquez sur Contreparties dans le panneau de navigation.",
    "Cliquez sur Uploader les contreparties et commencez à uploader vos contreparties",
    "Langue",
    "Imprimer",
    "Extraire",
    "Fermer",
    "WQZ5 n'est pas installé sur ce poste !",
    "L'outil d'extraction des données est absent !",
    "L'outil d'extraction des données n'a pas répondu à temps !",
    "Fichiers XML",
    {70, 8},
    {0, 59},
    {18, 15},
    {12, 13},
    {12, 26},
};

// The marked words must also match what the user sees elsewhere: {67, 10} covers "Exporteren",
// which is the text of the extract button further down, and {8, 22} covers "Tegenpartijen
// uploaden", the label drawn on the Dutch upload picture. Changing one of these texts means
// changing its counterpart too.
const FormTexts kDutch{
    "Tegenpartijen kopieertool in Zorvak",
    "Dit hulpprogramma verzamelt alle begunstigden en debiteuren uit Zorvak Business Suite 5.0 en maakt ze klaar "
    "voor de upload in Zorvak 6.",
    "Gelieve de optie te wijzigen als ze niet correct is",
    "Optie 1: Zorvak 6 bevindt zich op een andere pc",
    "Optie 2: Zorvak 6 draait op deze pc",
    "Om de tegenpartijen klaar te maken voor de upload in Zorvak 6, moet u als volgt te werk gaan.",
    "Om uw begunstigden en debiteuren te exporteren, klikt u op de knop Exporteren en selecteert u een map waar de "
    "informatie kan worden opgeslagen. Kopieer deze map naar de andere pc.",
    "Zorvak 6 zal dit proces automatisch voor u uitvoeren. Volg de onderstaande instructies om de upload in Zorvak "
    "6 te beginnen. Export is niet nodig.",
    "De verzameling is geslaagd. Gelieve verder te gaan.",
    "Ga naar de portaalsite van Zorvak 6 en klik door naar eBanking. Klik op het tabblad Verrichtingen om het "
    "tabblad te activeren.",
    "Als u al in Zorvak 6 bent, keer dan terug naar uw browser om de browsersessie verder te zetten.",
    "Ga naar de portaalsite van Zorvak 6",
    "Klik in het navigatiedeelvenster op Tegenpartijen.",
    "Klik op Tegenpartijen uploaden en begin de upload van uw tegenpartijen",
    "Taal",
    "Afdrukken",
    "Exporteren",
    "Afsluiten",
    "WQZ5 werd niet op deze post geinstalleerd !",
    "De tool voor het exporteren van de gegevens is afwezig !",
    "De tool voor het exporteren van de gegevens heeft niet op tijd geantwoord !",
    "XML-bestanden",
    {67, 10},
    {0, 53},
    {24, 11},
    {36, 13},
    {8, 22},
};

// The German texts keep the French word "Langue" and the English warnings and file filter.
const FormTexts kGerman{
    "Gegenparteien Kopierer",
    "Mit diesem Tool werden alle Begünstigten und Schuldner aus der Zorvak Business suite 5.0 erfasst und zum "
    "Heraufladen in Zorvak 6 vorbereitet.",
    "Ändern Sie bitte diese Option, wenn sie nicht korrekt ist",
    "Option 1: Zorvak 6 befindet sich auf einem anderen PC",
    "Option 2: Zorvak 6 läuft auf diesem PC",
    "Um die Gegenparteien zum Heraufladen in Zorvak 6 vorzubereiten, verfahren Sie wie folgt.",
    "Um Ihre Begünstigten und Schuldner zu exportieren, klicken Sie auf die Schaltfläche Extrahieren, und wählen "
    "Sie einen Ordner, wo die Info gespeichert werden kann. Kopieren Sie diesen Ordner auf einen anderen PC.",
    "Zorvak 6 führt diesen Vorgang automatisch für Sie aus. Führen Sie die nächsten Aktionen aus, um Heraufladen "
    "in Zorvak 6 zu beginnen. Extrahieren ist nicht erforderlich.",
    "Die Erfassung war erfolgreich. Fahren Sie bitte fort.",
    "Gehen Sie zur Zorvak 6-Portalsite, gehen Sie zu eBanking. Klicken Sie auf die Registerkarte Transaktionen, um "
    "die Registerkarte zu aktivieren.",
    "Wenn Sie bereits in Zorvak 6 sind, kehren Sie bitte zu Ihrem Browser zurück, um die Browser-Sitzung "
    "fortzusetzen.",
    "Gehen Sie zur Zorvak 6-Portalseite",
    "Klicken Sie im Navigationsfenster auf Counterparties.",
    "Klicken Sie auf Upload of Counterparties, und beginnen Sie, Ihre Gegenparteien heraufzuladen",
    "Langue",
    "Drucken",
    "Extrahieren",
    "Schließen",
    "WQZ5 isn't installed on this PC !",
    "The tool for the extraction is missing !",
    "The tool for the extraction did not answer in time !",
    "XML Files",
    {84, 11},
    {0, 54},
    {30, 11},
    {38, 14},
    {16, 24},
};

// The order is window title, list label, OK button, Cancel button. The OK button carries the word
// for printing, since accepting the dialog starts the print.
const PrinterTexts kPrintEnglish{"Available Printers", "Printers:", "Print", "Cancel"};
const PrinterTexts kPrintFrench{"Imprimantes disponibles", "Imprimantes:", "Imprimer", "Annuler"};
const PrinterTexts kPrintDutch{"Beschikbare printers", "Printers:", "Afdrukken", "Annuleren"};
// Only the two buttons are in German here; title and label equal the English ones.
const PrinterTexts kPrintGerman{"Available Printers", "Printers:", "Drucken", "Abbrechen"};

} // namespace

// The code has to match in full once upper-cased: "fr" finds the French table, while "FRA" or an
// empty text gives the English one. The caller gets a reference to the shared table, not a copy.
const FormTexts& formTexts(const std::string& language)
{
    const std::string code = win::toUpperAscii(language);
    if (code == "FR")
        return kFrench;
    if (code == "NL")
        return kDutch;
    if (code == "DE")
        return kGerman;
    return kEnglish;
}

// Takes the same codes as formTexts, so the printer dialog and the main texts agree on the
// language when both are given the same code.
const PrinterTexts& printerTexts(const std::string& language)
{
    const std::string code = win::toUpperAscii(language);
    if (code == "FR")
        return kPrintFrench;
    if (code == "NL")
        return kPrintDutch;
    if (code == "DE")
        return kPrintGerman;
    return kPrintEnglish;
}

// Returns lower-case names because the picture functions compare them exactly; a raw "FR" handed
// to them would draw the English labels. German has texts but no pictures of its own, so "DE" ends
// at "en", which fits the German memos that quote the English labels "Counterparties" and "Upload
// of Counterparties".
std::string pictureSet(const std::string& language)
{
    const std::string code = win::toUpperAscii(language);
    if (code == "FR")
        return "fr";
    if (code == "NL")
        return "nl";
    return "en";
}

} // namespace ledgerkin
