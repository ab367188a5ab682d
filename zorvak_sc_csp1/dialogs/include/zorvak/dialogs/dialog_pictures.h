// What the provider's dialogs share: pictures of the PIN field frame and its five states, the
// painted chrome with the branded colours, the bitmap controls and buttons of the skinned
// dialogs, the JPEG picture decoder and the multilingual PIN message boxes.
#pragma once

#include <QDialog>
#include <QLabel>
#include <QPixmap>

#include <array>
#include <cstddef>
#include <map>
#include <vector>

#include "win/types.h"
#include "zorvak/dialogs/branding.h"

namespace zorvak::dialogs {

/// PIN field states.
enum PinFieldState : int { PinNormal = 0, PinGrey = 1, PinGreen = 2, PinOrange = 3, PinRed = 4, PinSameAgain = 99 };

/// The edit's background colour (COLORREF) of a PIN field state.
win::COLORREF PinFieldColour(int state);

/// The pictures and brushes of one dialog run. The PIN and payment dialogs share one set, the
/// card request dialog has its own, so that the two kinds may run at once in two threads.
struct DialogPictures {
    bool loaded = false;
    win::COLORREF backgroundBrush = 0x00C0C0C0;
    win::COLORREF spareBrush = 0x00C0C0C0;
    /// Top and bottom parts of the PIN frame for the five states (provider's own bitmaps).
    std::array<win::HBITMAP, 5> frameTop{};
    std::array<win::HBITMAP, 5> frameBottom{};
    /// The PIN field brush: its colour and whether it differs from white.
    win::COLORREF pinFieldColour = 0x00FFFFFF;
    bool pinFieldNotWhite = false;
    int pinFieldState = PinGrey;
};
DialogPictures& PinDialogPictures();
DialogPictures& IntroDialogPictures();

/// Once per dialog run: the brushes and the PIN frame parts of the five states.
void LoadDialogPictures(win::HMODULE provider, DialogPictures& pictures);
void FreeDialogPictures(DialogPictures& pictures);

/// A bitmap handle as a pixmap (an empty pixmap for nullptr).
QPixmap PixmapOf(win::HBITMAP bitmap);
/// COLORREF to QColor and back.
QColor ColourOf(win::COLORREF c);
win::COLORREF ColorRefOf(const QColor& c);

/// A static bitmap control of a skinned dialog: a picture at a pixel position.
class BitmapControl : public QLabel {
public:
    BitmapControl(QWidget* parent, int id);
    int id() const { return m_id; }
    void setBitmap(win::HBITMAP bitmap);
    win::HBITMAP bitmap() const { return m_bitmap; }

private:
    int m_id;
    win::HBITMAP m_bitmap = nullptr;
};

/// A bitmap button: three controls at one place (normal, highlighted, disabled), at most one of
/// them visible; a control id of 0 means the button has no such picture.
struct BitmapButton {
    int number = 0;
    int x = 0;
    int y = 0;
    int normal = 0;
    int highlighted = 0;
    int disabled = 0;
    int hitWidth = 26;
    int hitHeight = 25;
};

/// The frameless, rounded, topmost dialogs with pictures for every word ("Intro_DlgBox",
/// "Auth_DlgBox"). Controls are bitmap controls by id.
class SkinnedDialog : public QDialog {
public:
    SkinnedDialog(QWidget* owner, int width, int height);

    BitmapControl* control(int id);
    BitmapControl* addControl(int id, int x, int y);
    void showControl(int id, bool visible);
    bool controlVisible(int id);
    void setControlBitmap(int id, win::HBITMAP bitmap);

    void addButton(const BitmapButton& button);
    const BitmapButton* button(int number) const;
    /// Button visuals: press, disable, enable, hide.
    void buttonPress(int number);
    void buttonDisable(int number);
    void buttonEnable(int number);
    void buttonHide(int number);
    /// The button at a client position whose normal or highlighted picture shows, or 0.
    int buttonAt(QPoint p) const;

    /// The keyboard default (order number), and the suspension while a button is pressed.
    int keyboardDefault = 1;
    bool keyboardSuspended = false;
    void applyKeyboardDefault();

    /// Sets the PIN frame controls of an edit (1000 or 1004) to a state's pictures.
    void SetPinFrameState(int editId, int state, DialogPictures& pictures);

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    /// A click on a visible button (after the press effect).
    virtual void buttonClicked(int number) {}

    std::map<int, BitmapControl*> m_controls;
    std::vector<BitmapButton> m_buttons;
    QPoint m_dragFrom;
    bool m_dragging = false;
};

/// Chrome of Intro_DlgBox and Auth_DlgBox (client 513 x 185) in the branded colours.
void PaintChrome(QPainter& painter, const QRect& client, const BrandingColors& colours);
/// Chrome of the payment confirmation dialog (client 606 x 497): bands and stripes of the
/// picture area, the band behind the PIN row, the decoded picture (or its empty colour) and
/// the page counter ("%d/%d", "..." while `page` is 0).
void PaintChromeEP(QPainter& painter, const QRect& client, const BrandingColors& colours,
                   const std::vector<win::BYTE>* picture, int width, int height, int scrollPosition, int page,
                   int pageCount);
/// One pixel (the compatible form of SetPixel).
void SetPixelCompat(QPainter& painter, int x, int y, win::COLORREF colour);

/// Decodes JPEG bytes into rows of red, green, blue bytes, top row first; 1 on success, 0 on
/// failure (with the message boxes told for absent input and for lack of memory). Pictures of
/// more than kMaxJpegPixels pixels, or of other than one or three components, are refused.
inline constexpr std::size_t kMaxJpegPixels = 64u * 1024u * 1024u;
int DecodeJpegToRgb(const win::BYTE* data, std::size_t length, std::vector<win::BYTE>& pixels, int& width,
                    int& height);
/// Draws a decoded picture into the payment dialog's picture area (480 x 313 at 60,75).
void DrawJpegPicture(QPainter& painter, const std::vector<win::BYTE>& pixels, int width, int height,
                     int scrollPosition);

/// The PIN message boxes in English, Dutch and French.
/// The boxes close themselves after `timeoutMs` (INFINITE: never): a call that waits on a card
/// or service error is never held longer than the dialog's own limit.
void ShowPinReplacementError(win::HWND owner, win::DWORD timeoutMs = win::INFINITE);
void ShowPinVerificationError(win::HWND owner, win::DWORD timeoutMs = win::INFINITE);
/// The common text with the operation's three words put in.
std::string PinErrorText(const char* english, const char* dutch, const char* french);

} // namespace zorvak::dialogs
