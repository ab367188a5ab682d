/*
 * Draws a product's actions as a grid and turns mouse clicks into selections and runs. The
 * constructor fills the actions, pictures and texts once; layoutCells then sets cell origins and
 * the scroll range on each paint and resize. Origins are in content coordinates, so painting
 * subtracts the scroll offset and hit testing adds it. m_actions and m_pictures run in parallel,
 * and m_selection is an index into them, not an action id.
 */
#include "ControlPanelView.h"

#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>

#include "pictures.h"
#include "win/resources.h"
#include "win/text.h"

namespace quillbay {

namespace {


const QColor kBackground(250, 250, 250);
const QColor kSelected(10, 36, 106);

} // namespace

CVKTControlPanelView::CVKTControlPanelView(std::string productCode, QWidget* parent)
    : QAbstractScrollArea(parent), m_productCode(std::move(productCode))
{
    setObjectName("CVKTControlPanelView");
    // Use the member from here on: the parameter was moved from in the initializer list.
    ActionSet set = ActionSetOf(m_productCode);
    m_kind = set.kind;
    m_actions = std::move(set.actions);
    m_productVersion = ProductVersionOf(m_productCode, 0);
    m_languages.Load(kLanguageLibrary);
    for (ActionEntry& action : m_actions) {
        m_pictures.push_back(programBitmap(action.bitmap));
        // The hit test uses the bitmap's own size, although paintEvent scales the picture to
        // kIconSize. A null picture has size 0 and so can't be clicked.
        action.width = m_pictures.back().width();
        action.height = m_pictures.back().height();
    }
    m_font = QFont("MS Sans Serif");
    m_font.setPixelSize(14);
    viewport()->setAutoFillBackground(false);
    setFrameShape(QFrame::NoFrame);
}

CVKTControlPanelView::~CVKTControlPanelView() = default;

// Looks the text up anew on each call, so after a language change a repaint is enough to renew the
// captions.
QString CVKTControlPanelView::captionOf(const ActionEntry& action)
{
    const win::WString text = m_languages.Text(action.caption);
    const win::WString caption = ReplacePercentS(text, win::utf8ToWide(m_productVersion));
    return QString::fromUtf16(caption.data(), static_cast<int>(caption.size()));
}

void CVKTControlPanelView::layoutCells()
{
    m_columns = GridColumns(viewport()->width());
    for (std::size_t i = 0; i < m_actions.size(); ++i)
        CellOrigin(static_cast<int>(i), m_columns, &m_actions[i].x, &m_actions[i].y);
    // Rounds up to whole rows: 14 actions in 4 columns give 17 / 4 = 4 rows, 560 pixels high. With
    // a viewport of 400 the scroll range is 0 to 160.
    const int rows = (static_cast<int>(m_actions.size()) + m_columns - 1) / m_columns;
    const int height = kCellPitchY * rows;
    verticalScrollBar()->setRange(0, std::max(0, height - viewport()->height()));
    verticalScrollBar()->setPageStep(viewport()->height());
    verticalScrollBar()->setSingleStep(20);
    horizontalScrollBar()->setRange(0, 0);
}

QRect CVKTControlPanelView::pictureRect(int index) const
{
    const ActionEntry& a = m_actions[static_cast<std::size_t>(index)];
    return QRect(a.x, a.y - verticalScrollBar()->value(), a.width, a.height);
}

void CVKTControlPanelView::paintEvent(QPaintEvent*)
{
    layoutCells();
    QPainter painter(viewport());
    painter.fillRect(viewport()->rect(), kBackground);
    painter.setFont(m_font);
    painter.translate(0, -verticalScrollBar()->value());
    for (std::size_t i = 0; i < m_actions.size(); ++i) {
        const ActionEntry& a = m_actions[i];
        if (!m_pictures[i].isNull())
            painter.drawImage(QRect(a.x, a.y, kIconSize, kIconSize), m_pictures[i]);
        // The caption is 23 pixels wider than the icon on both sides. In column 0, with x at 25,
        // it spans 2 to 148, and the next one starts at 152.
        const QRect caption(a.x - 23, a.y + kIconSize + 5, kIconSize + 46, 40);
        const bool selected = static_cast<int>(i) == m_selection;
        painter.fillRect(caption, selected ? kSelected : kBackground);
        painter.setPen(selected ? Qt::white : Qt::black);
        painter.drawText(caption, Qt::AlignHCenter | Qt::AlignTop | Qt::TextWordWrap, captionOf(a));
    }
}

void CVKTControlPanelView::resizeEvent(QResizeEvent* event)
{
    QAbstractScrollArea::resizeEvent(event);
    // A new width can change the column count and move actions to other rows, so the old offset
    // would no longer show the same cells.
    verticalScrollBar()->setValue(0); // back to the top left
    layoutCells();
}

// Repaints everything instead of shifting pixels, as paintEvent applies the scroll value itself.
void CVKTControlPanelView::scrollContentsBy(int, int) { viewport()->update(); }

int CVKTControlPanelView::hit(const QPoint& point) const
{
    return HitTest(m_actions, point.x() + horizontalScrollBar()->value(), point.y() + verticalScrollBar()->value());
}

void CVKTControlPanelView::mousePressEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton) {
        QAbstractScrollArea::mousePressEvent(event);
        return;
    }
    const int index = hit(event->pos());
    // A click beside the pictures keeps the current selection.
    if (index >= 0) {
        m_selection = index;
        viewport()->repaint();
    }
}

void CVKTControlPanelView::mouseDoubleClickEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton)
        return;
    const int index = hit(event->pos());
    if (index < 0 || !m_dispatcher)
        return;
    // The id differs from the index when the mask leaves out actions: with ids 0 and 2 shown,
    // index 1 runs id 2. The signal goes out before the dispatcher runs, and not at all without
    // one.
    const int id = m_actions[static_cast<std::size_t>(index)].id;
    emit actionRun(id);
    m_dispatcher(id, m_languages, this, m_productCode);
}

} // namespace quillbay
