// The program's icon and the "About" page's picture, drawn in code.
#pragma once

#include <QIcon>
#include <QImage>

namespace kelvane::shell {

// 32 x 32 pixels in 16 colours: a router box with hosts hidden behind it, under a magnifying glass.
QImage programIconImage();
QIcon programIcon();

// 100 x 100 pixels, 8 bits per pixel with a palette of 256 colours: the same motif, larger.
QImage aboutPicture();

}  // namespace kelvane::shell
