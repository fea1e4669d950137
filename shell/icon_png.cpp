// Writes the window's icon to a PNG file, so that the installed icon is the very one the window shows.
// Run at build time; it opens no window and needs no display.
#include <QImage>

#include <cstdio>

#include "shell/pictures.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: kelvane-icon-png OUTPUT.png\n");
    return 2;
  }
  if (!kelvane::shell::programIconImage().save(QString::fromLocal8Bit(argv[1]), "PNG")) {
    std::fprintf(stderr, "kelvane-icon-png: cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
