#pragma once
// Screen areas in pixels. A Rectangle's Max corner is exclusive.

#include <algorithm>
#include <string>

namespace rc::image {

struct Point {
  int X = 0;
  int Y = 0;
  friend bool operator==(const Point&, const Point&) = default;
};

struct Rectangle {
  Point Min;
  Point Max;

  int Dx() const { return Max.X - Min.X; }
  int Dy() const { return Max.Y - Min.Y; }
  bool Empty() const { return Min.X >= Max.X || Min.Y >= Max.Y; }

  // True when r lies inside *this; an empty r lies inside every rectangle.
  bool Contains(const Rectangle& r) const {
    return r.Empty() ||
           (Min.X <= r.Min.X && r.Max.X <= Max.X && Min.Y <= r.Min.Y && r.Max.Y <= Max.Y);
  }

  // Equal when all four coordinates are, or when both are empty.
  friend bool operator==(const Rectangle& a, const Rectangle& b) {
    return (a.Min == b.Min && a.Max == b.Max) || (a.Empty() && b.Empty());
  }
};

// The area two rectangles share; empty when they do not overlap.
inline Rectangle Intersect(const Rectangle& a, const Rectangle& b) {
  const Rectangle r{{std::max(a.Min.X, b.Min.X), std::max(a.Min.Y, b.Min.Y)},
                    {std::min(a.Max.X, b.Max.X), std::min(a.Max.Y, b.Max.Y)}};
  return r.Empty() ? Rectangle{} : r;
}

// The rectangle between two corners given in any order.
inline Rectangle Rect(int x0, int y0, int x1, int y1) {
  return Rectangle{{std::min(x0, x1), std::min(y0, y1)}, {std::max(x0, x1), std::max(y0, y1)}};
}

// "(x0,y0)-(x1,y1)" for log lines and test output.
std::string log_text(const Point& p);
std::string log_text(const Rectangle& r);

}  // namespace rc::image
