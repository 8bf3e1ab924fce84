// Plain SVG: a frame, two or three labelled ticks per axis, the points.
// Every number is formatted here; no text from outside enters a chart.

#include "web/charts.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <utility>

#include "web/format.h"

namespace tb::web {

namespace {

constexpr double kWidth = 640, kHeight = 220;
constexpr double kLeft = 72, kRight = 72, kTop = 28, kBottom = 34;
constexpr double kPlotW = kWidth - kLeft - kRight, kPlotH = kHeight - kTop - kBottom;

struct Point {
  Time at;
  double y = 0;   // left axis
  double y2 = 0;  // right axis (bars), when the chart has one
};

// The ends of the time axis as the page writes instants: the day, and the
// clock time too when both ends fall on one day.
std::pair<std::string, std::string> ends(Time from, Time to) {
  std::string a = When(from), b = When(to);
  std::size_t n = a.substr(0, 10) == b.substr(0, 10) ? 16 : 10;
  return {a.substr(0, n), b.substr(0, n)};
}

std::string seconds(double s) {
  if (s < 60) return fmt::format("{:.0f} s", s);
  if (s < 3600) return fmt::format("{:.1f} min", s / 60);
  return fmt::format("{:.1f} uur", s / 3600);
}

class Frame {
 public:
  Frame(const std::vector<Point>& pts, std::string_view label) {
    from_ = pts.front().at;
    to_ = pts.back().at;
    for (const Point& p : pts) {
      maxY_ = std::max(maxY_, p.y);
      maxY2_ = std::max(maxY2_, p.y2);
    }
    if (maxY_ <= 0) maxY_ = 1;
    if (maxY2_ <= 0) maxY2_ = 1;
    out_ = fmt::format(
        "<svg class=\"chart\" viewBox=\"0 0 {:.0f} {:.0f}\" role=\"img\" aria-label=\"{}\">"
        "<rect x=\"{:.0f}\" y=\"{:.0f}\" width=\"{:.0f}\" height=\"{:.0f}\" fill=\"#fff\" "
        "stroke=\"#d0d7de\"/>",
        kWidth, kHeight, label, kLeft, kTop, kPlotW, kPlotH);
    // The time axis: its first and its last instant.
    auto [first, last] = ends(from_, to_);
    out_ +=
        fmt::format("<text x=\"{:.0f}\" y=\"{:.0f}\" font-size=\"11\" fill=\"#59636e\">{}</text>",
                    kLeft, kHeight - 12, first);
    out_ += fmt::format(
        "<text x=\"{:.0f}\" y=\"{:.0f}\" font-size=\"11\" fill=\"#59636e\" "
        "text-anchor=\"end\">{}</text>",
        kLeft + kPlotW, kHeight - 12, last);
  }
  double X(Time t) const {
    Duration span = to_ - from_;
    if (span <= Duration{0}) return kLeft + kPlotW / 2;  // one instant: in the middle
    return kLeft +
           kPlotW * (static_cast<double>((t - from_).count()) / static_cast<double>(span.count()));
  }
  double Y(double v) const { return kTop + kPlotH * (1 - v / maxY_); }
  double Y2(double v) const { return kTop + kPlotH * (1 - v / maxY2_); }
  // Ticks at 0, half and the top of an axis, labelled by fmt.
  template <typename F>
  void Axis(bool right, double max, F fmtValue, std::string_view unit) {
    for (double f : {0.0, 0.5, 1.0}) {
      double y = kTop + kPlotH * (1 - f);
      double x = right ? kLeft + kPlotW + 6 : kLeft - 6;
      out_ += fmt::format(
          "<text x=\"{:.1f}\" y=\"{:.1f}\" font-size=\"11\" fill=\"#59636e\" text-anchor=\"{}\" "
          "dominant-baseline=\"middle\">{}</text>",
          x, y, right ? "start" : "end", fmtValue(max * f));
      if (!right && f > 0) {
        out_ += fmt::format(
            "<line x1=\"{:.0f}\" y1=\"{:.1f}\" x2=\"{:.0f}\" y2=\"{:.1f}\" stroke=\"#eaeef2\"/>",
            kLeft, y, kLeft + kPlotW, y);
      }
    }
    out_ += fmt::format(
        "<text x=\"{:.0f}\" y=\"{:.0f}\" font-size=\"11\" fill=\"#59636e\" text-anchor=\"{}\">{}"
        "</text>",
        right ? kWidth - 4 : 4.0, 12.0, right ? "end" : "start", unit);
  }
  double MaxY() const { return maxY_; }
  double MaxY2() const { return maxY2_; }
  std::string& Out() { return out_; }

 private:
  Time from_, to_;
  double maxY_ = 0, maxY2_ = 0;
  std::string out_;
};

std::string bytesLabel(double v) {
  return HumanBytes(static_cast<int64_t>(v));
}

// The dots joined by a line, each with its value as a tooltip.
void dots(Frame& f, const std::vector<Point>& pts, auto tip) {
  std::string line;
  for (const Point& p : pts) line += fmt::format("{:.1f},{:.1f} ", f.X(p.at), f.Y(p.y));
  if (pts.size() > 1) {
    f.Out() += "<polyline fill=\"none\" stroke=\"#1f6feb\" stroke-width=\"1.5\" points=\"" +
               line.substr(0, line.size() - 1) + "\"/>";
  }
  for (const Point& p : pts) {
    f.Out() += fmt::format(
        "<circle class=\"pt\" cx=\"{:.1f}\" cy=\"{:.1f}\" r=\"3\" fill=\"#1f6feb\"><title>{} · "
        "{}</title></circle>",
        f.X(p.at), f.Y(p.y), When(p.at), tip(p));
  }
}

}  // namespace

std::string ArchiveSizeChart(const std::vector<server::HistoryEntry>& h) {
  std::vector<Point> pts;
  for (const server::HistoryEntry& e : h) {
    if (e.Kind == "archive" && e.OK) pts.push_back({e.When, static_cast<double>(e.Bytes), 0});
  }
  if (pts.empty()) return "";
  Frame f(pts, "Grootte van de archieven in de tijd");
  f.Axis(false, f.MaxY(), bytesLabel, "grootte");
  dots(f, pts, [](const Point& p) { return bytesLabel(p.y); });
  return f.Out() + "</svg>";
}

std::string SyncChart(const std::vector<server::HistoryEntry>& h) {
  // Hour by hour: the longest sync and the bytes of all of them.
  std::map<int64_t, Point> hours;
  for (const server::HistoryEntry& e : h) {
    if (e.Kind != "sync" || !e.OK) continue;
    int64_t hour = e.When.UnixSeconds() / 3600 - (e.When.UnixSeconds() % 3600 < 0 ? 1 : 0);
    Point& p = hours[hour];
    double took = std::chrono::duration<double>(e.Took).count();
    if (p.at.IsZero() || took >= p.y) {
      p.at = e.When;
      p.y = took;
    }
    p.y2 += static_cast<double>(std::max<int64_t>(e.Bytes, 0));
  }
  if (hours.empty()) return "";
  std::vector<Point> pts;
  for (const auto& [hour, p] : hours) pts.push_back(p);
  Frame f(pts, "Duur van de syncs en opgehaalde bytes per uur");
  f.Axis(false, f.MaxY(), seconds, "duur");
  f.Axis(true, f.MaxY2(), bytesLabel, "opgehaald");
  // Bars first, so the dots stay on top.
  const double w = std::max(2.0, std::min(12.0, kPlotW / static_cast<double>(pts.size()) * 0.6));
  for (const Point& p : pts) {
    double y = f.Y2(p.y2);
    f.Out() += fmt::format(
        "<rect class=\"bar\" x=\"{:.1f}\" y=\"{:.1f}\" width=\"{:.1f}\" height=\"{:.1f}\" "
        "fill=\"#8fd19e\"><title>{} opgehaald</title></rect>",
        f.X(p.at) - w / 2, y, w, kTop + kPlotH - y, bytesLabel(p.y2));
  }
  dots(f, pts, [](const Point& p) { return seconds(p.y); });
  return f.Out() + "</svg>";
}

}  // namespace tb::web
