// The action grid: which actions a product shows, with their pictures and captions, where each
// cell lies, and which cell a point hits.
#pragma once

#include <string>
#include <vector>

#include "win/types.h"

namespace quillbay {

enum class ActionSetKind { None = 0, FullKrn = 1, Wqz = 2, FullByMask = 3 };

struct ActionEntry {
    int id = 0;
    int bitmap = 0;
    int caption = 0;
    int x = 0;
    int y = 0;
    int width = 0;  ///< the bitmap's own size, used by the hit test
    int height = 0;
};

struct ActionSet {
    ActionSetKind kind = ActionSetKind::None;
    std::vector<ActionEntry> actions;
};

inline constexpr int kIconSize = 100;
inline constexpr int kCellPitchX = kIconSize + 50;
inline constexpr int kCellPitchY = kIconSize + 40;
inline constexpr win::DWORD kKrnMask = 0x3FFF;

/// The actions of a product: KRN the full set, WQZ its own set, any other product the full set
/// filtered by `actionMask` (kind None when it is 0).
ActionSet BuildActionSet(const std::string& productCode, win::DWORD actionMask);
/// Reads "ActionMask" of the product's key for products other than KRN and WQZ, then builds.
ActionSet ActionSetOf(const std::string& productCode);

/// The product's version text (kind 0 "ProductVersion", 1 "Originator", 2 "OriginatorSite",
/// 3 "ProductTitle"): KRN from the suite's key (default "????"), WQZ its "ProductVersion" of
/// Software\Zorvak\WQZ (default "6"), others their key (default empty).
std::string ProductVersionOf(const std::string& productCode, int kind);

/// Columns of the grid for a client width (at least 1).
int GridColumns(int clientWidth);
/// Origin of cell `index`.
void CellOrigin(int index, int columns, int* x, int* y);
/// Index of the first action whose bitmap (its own size) holds the point, or -1.
int HitTest(const std::vector<ActionEntry>& actions, int px, int py);

/// `text` with its first "%s" replaced by `value`.
win::WString ReplacePercentS(const win::WString& text, const win::WString& value);

} // namespace quillbay
