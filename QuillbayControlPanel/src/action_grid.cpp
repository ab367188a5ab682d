/*
 * Decides which actions a product shows and does the arithmetic of the grid. A product code, with
 * an action mask from the registry where needed, selects rows of two fixed tables, and the row
 * number becomes the action id. BuildActionSet leaves positions and sizes at 0; they must be
 * filled in before HitTest can find anything.
 */
#include "action_grid.h"

#include <array>

#include "qel/registry_helpers.h"
#include "settings.h"

namespace quillbay {

namespace {

struct SetRow {
    int bitmapKrn;
    int bitmapMask;
    int caption;
};

// Row order matters: row i is action id i and is switched by mask bit i. The 14 rows match the 14
// bits of kKrnMask, so a new row needs a wider mask to show for KRN.
constexpr std::array<SetRow, 14> kFullSet{{
    {139, 139, 100}, {141, 141, 200}, {153, 153, 300}, {152, 152, 500}, {143, 255, 600},
    {144, 144, 700}, {145, 145, 800}, {146, 251, 900}, {148, 254, 1000}, {149, 252, 1100},
    {147, 250, 1200}, {186, 253, 1300}, {174, 160, 1400}, {163, 163, 1500},
}};

// Ids count separately here: caption 1100 is id 0 in this table but id 9 in the full set, so an id
// has meaning only together with its product.
constexpr std::array<SetRow, 7> kWqzSet{{
    {149, 149, 1100}, {186, 186, 1300}, {148, 148, 1000}, {174, 174, 1400},
    {144, 144, 1742}, {147, 147, 1200}, {146, 146, 900},
}};

} // namespace

ActionSet BuildActionSet(const std::string& productCode, win::DWORD actionMask)
{
    ActionSet set;
    if (productCode == "WQZ") {
        set.kind = ActionSetKind::Wqz;
        for (std::size_t i = 0; i < kWqzSet.size(); ++i)
            set.actions.push_back({static_cast<int>(i), kWqzSet[i].bitmapKrn, kWqzSet[i].caption});
        return set;
    }
    bool krn = productCode == "KRN";
    win::DWORD mask = krn ? kKrnMask : actionMask;
    if (mask == 0)
        return set;
    set.kind = krn ? ActionSetKind::FullKrn : ActionSetKind::FullByMask;
    for (std::size_t i = 0; i < kFullSet.size(); ++i) {
        // Mask 5 keeps rows 0 and 2, that is captions 100 and 300. Bits from 14 up are ignored, so
        // 0x4000 gives FullByMask with no actions.
        if ((mask >> i) & 1u)
            set.actions.push_back(
                {static_cast<int>(i), krn ? kFullSet[i].bitmapKrn : kFullSet[i].bitmapMask, kFullSet[i].caption});
    }
    return set;
}

ActionSet ActionSetOf(const std::string& productCode)
{
    win::DWORD mask = 0;
    // A missing key or value leaves the mask at 0, which BuildActionSet answers with kind None.
    if (productCode != "KRN" && productCode != "WQZ")
        ZOR_Utl_RegReadDword(win::HKEY_LOCAL_MACHINE, ProductKey(productCode).c_str(), "ActionMask", &mask, 0);
    return BuildActionSet(productCode, mask);
}

std::string ProductVersionOf(const std::string& productCode, int kind)
{
    static const char* const names[] = {"ProductVersion", "Originator", "OriginatorSite", "ProductTitle"};
    if (productCode == "KRN")
        return ReadText(win::HKEY_LOCAL_MACHINE, kSuiteKey, "ProductVersion", "????");
    if (productCode == "WQZ")
        return ReadText(win::HKEY_LOCAL_MACHINE, "Software\\Zorvak\\WQZ", "ProductVersion", "6");
    // Only products other than KRN and WQZ heed kind; a number out of range reads
    // "ProductVersion".
    const char* name = kind >= 0 && kind <= 3 ? names[kind] : names[0];
    return ReadText(win::HKEY_LOCAL_MACHINE, ProductKey(productCode), name, "");
}

int GridColumns(int clientWidth)
{
    const int columns = clientWidth / kCellPitchX;
    // At least 1, because CellOrigin and the view's row count divide by it.
    return columns < 1 ? 1 : columns;
}

// Cells fill row by row: index 5 in 4 columns is column 1, row 1, so x is 175 and y is 155.
void CellOrigin(int index, int columns, int* x, int* y)
{
    *x = (index % columns) * kCellPitchX + 25;
    *y = (index / columns) * kCellPitchY + 15;
}

int HitTest(const std::vector<ActionEntry>& actions, int px, int py)
{
    for (std::size_t i = 0; i < actions.size(); ++i) {
        const ActionEntry& a = actions[i];
        // Right and bottom edges are excluded: a picture at x 25 with width 100 covers 25 to 124.
        if (a.x <= px && px < a.x + a.width && a.y <= py && py < a.y + a.height)
            return static_cast<int>(i);
    }
    return -1;
}

win::WString ReplacePercentS(const win::WString& text, const win::WString& value)
{
    const std::size_t at = text.find(u"%s");
    if (at == win::WString::npos)
        return text;
    win::WString result = text;
    // Replaces once without rescanning, so a "%s" inside value stays as it is.
    result.replace(at, 2, value);
    return result;
}

} // namespace quillbay
