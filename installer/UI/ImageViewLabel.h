#pragma once
// A label that scales its picture to its size.
#include <QLabel>

class ImageViewLabel : public QLabel {
 public:
  explicit ImageViewLabel(QWidget* parent = nullptr) : QLabel(parent) { setScaledContents(true); }
};
