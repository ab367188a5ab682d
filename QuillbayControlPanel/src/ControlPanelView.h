// The control panel's view: the product's actions as a grid of pictures with captions over a
// scrolling area. A click selects an action, a double click runs it.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <QAbstractScrollArea>
#include <QFont>
#include <QImage>

#include "action_grid.h"
#include "language_table.h"

namespace quillbay {

class CVKTControlPanelView : public QAbstractScrollArea {
    Q_OBJECT
public:
    /// Runs an action: id, language table, the view, product code.
    using Dispatcher = std::function<void(int, LanguageTable&, QWidget*, const std::string&)>;

    explicit CVKTControlPanelView(std::string productCode, QWidget* parent = nullptr);
    ~CVKTControlPanelView() override;

    ActionSetKind kind() const { return m_kind; }
    const std::vector<ActionEntry>& actions() const { return m_actions; }
    int selection() const { return m_selection; }
    LanguageTable& languages() { return m_languages; }
    const std::string& productCode() const { return m_productCode; }
    const std::string& productVersion() const { return m_productVersion; }
    /// The caption of an action as drawn.
    QString captionOf(const ActionEntry& action);
    /// The dispatcher the double click runs (empty for a product without actions).
    void setDispatcher(Dispatcher dispatcher) { m_dispatcher = std::move(dispatcher); }
    /// Where action `index` is drawn, in the view's coordinates (after scrolling).
    QRect pictureRect(int index) const;

signals:
    void actionRun(int id);

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void scrollContentsBy(int dx, int dy) override;

private:
    void layoutCells();
    int hit(const QPoint& point) const;

    std::string m_productCode;
    std::string m_productVersion;
    ActionSetKind m_kind = ActionSetKind::None;
    std::vector<ActionEntry> m_actions;
    std::vector<QImage> m_pictures;
    int m_selection = -1;
    int m_columns = 1;
    QFont m_font;
    LanguageTable m_languages;
    Dispatcher m_dispatcher;
};

} // namespace quillbay
