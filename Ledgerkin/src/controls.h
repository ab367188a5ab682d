// Building the forms' controls: each one named as its form names it and placed where it stands.
#pragma once

#include <QRect>
#include <QWidget>

namespace ledgerkin {

template <typename Control>
Control* control(QWidget* parent, const char* name, const QRect& geometry)
{
    auto* c = new Control(parent);
    c->setObjectName(name);
    c->setGeometry(geometry);
    return c;
}

} // namespace ledgerkin
