#pragma once
// A push button whose label can be painted slanted: italicAngle is the
// horizontal shear factor (0 paints an ordinary push button).
#include <QPushButton>

class ItalicPushButton : public QPushButton {
  Q_OBJECT
  Q_PROPERTY(float italicAngle READ italicAngle WRITE setItalicAngle)

 public:
  explicit ItalicPushButton(QWidget* parent = nullptr);
  ~ItalicPushButton() override;

  float italicAngle() const { return angle; }
  // Stores the angle; the next paint uses it.
  void setItalicAngle(float value) { angle = value; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  float angle = 0.0f;
};
