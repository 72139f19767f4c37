/*
 * Renders a run's events as one SVG picture: a panel of the whole run on top, enlarged panels of
 * selected windows in two columns below, and the failed expectations as text at the end.
 * timeline_svg has the events read into a Timeline, then calls draw_panel once per window. Each
 * panel stacks its lanes downwards by passing a running y to the drawing methods of a shared
 * Picture. That Picture collects elements in painting order, so what is drawn later covers what
 * came before. The document's header is written last, when the total height is known.
 */
#include "timeline_svg.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <functional>
#include <sstream>

#include "pilot_circuit.h"
#include "timeline_model.h"

namespace evse {
namespace {

using timeline::GunTrack;
using timeline::Mark;
using timeline::PilotLevel;
using timeline::Reaction;
using timeline::Steps;
using timeline::Timeline;

// Works character by character, so the ampersands it inserts are not escaped again. Bytes outside
// ASCII pass unchanged, which keeps the arrows in the reaction labels intact.
std::string escaped(const std::string& text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

// The dots count towards the limit: 30 characters with a limit of 24 keep 21 and gain three dots.
// `most` must be at least 3, as the subtraction is unsigned.
std::string shortened(const std::string& text, size_t most) {
  return text.size() <= most ? text : text.substr(0, most - 3) + "...";
}

std::string fixed(double value, int decimals) {
  char text[48];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

// The picture's coordinates of one panel: a time window across a width of pixel columns.
struct Window {
  double from;  // seconds
  double to;
  double x;  // left edge of the plot
  int width;
  // Does not clip: an instant outside the window lands outside the plot, so callers limit or skip
  // first. `to` must differ from `from`. With a window of 2 to 4 s, x = 88 and width = 1142, the
  // instant 3 s lies at 659.
  double px(double at) const { return x + (at - from) / (to - from) * width; }
};

// Space left of each plot for the names of the lanes.
constexpr double kLabelWidth = 78;
constexpr double kCharWidth = 6.1;  // of the 10 px monospace labels

// Calls `f(column, share, value)` for every pixel column a step touches, with the share of the
// column (0 to 1) that the value holds.
void for_each_column(const Steps& steps, double end, const Window& w,
                     const std::function<void(int, double, int)>& f) {
  for (size_t i = 0; i < steps.size(); ++i) {
    const double from = std::max(steps[i].first, w.from);
    // A step lasts until the next one begins, the last until `end`; both ends are then cut to the
    // window.
    const double to = std::min(i + 1 < steps.size() ? steps[i + 1].first : end, w.to);
    if (to <= from) {
      continue;
    }
    const double xa = (from - w.from) / (w.to - w.from) * w.width;
    const double xb = (to - w.from) / (w.to - w.from) * w.width;
    for (int column = static_cast<int>(xa); column < w.width && column < xb; ++column) {
      // The overlap of the stretch with this column. A stretch from 2.25 to 4.5 gives column 2 a
      // share of 0.75, column 3 all and column 4 a share of 0.5. Several steps may touch one
      // column, so callers have to add up or compare the shares.
      const double share = std::min(xb, column + 1.0) - std::max(xa, static_cast<double>(column));
      if (share > 0) {
        f(column, share, steps[i].second);
      }
    }
  }
}

constexpr double kSmallCharWidth = 5.5;  // of the 9 px labels
constexpr double kPilotLevels[] = {12, 9, 6, 3, 0, -12};

std::string volts_text(double v) {
  return (v >= 0 ? "+" : "") + fixed(v, 1) + " V";
}

std::string duration_text(double seconds) {
  const bool short_one = seconds < 1;
  std::string text = short_one ? fixed(seconds * 1000, 1) : fixed(seconds, 3);
  // Both formats contain a decimal point, so the stripping stops there at the latest: "100.0"
  // becomes "100." and then "100", never "1". 0.08 s reads "80 ms", 1.25 s reads "1.25 s".
  text.erase(text.find_last_not_of('0') + 1);
  if (text.back() == '.') {
    text.pop_back();
  }
  return text + (short_one ? " ms" : " s");
}

std::string level_text(const std::string& gun, const PilotLevel& l, double until) {
  const std::string span = ", " + fixed(l.at, 6) + " to " + fixed(until, 6) + " s";
  if (!l.wave) {
    return gun + " pilot " + volts_text(l.high) + " (no square wave)" + span;
  }
  return gun + " pilot " + volts_text(l.high) + " high, " + volts_text(l.low) +
         " low (square wave)" + span;
}

// "1009.02 Hz 52.48%" as "1009.02 Hz, 52.48 %: 31.5 A".
std::string wave_text(const std::string& figures) {
  // The last space separates the duty, and the length leaves out the percent sign: in "1009.02 Hz
  // 52.48%" it is at 10 of 17 characters, so five are taken from 11 on. The text must have this
  // form, since std::stod throws where it finds no number; wave_figures skips empty texts
  // beforehand.
  const size_t space = figures.rfind(' ');
  const std::string duty = figures.substr(space + 1, figures.size() - space - 2);
  std::string text = figures.substr(0, space) + ", " + duty + " %";
  const auto amperes = timeline::announced_current(std::stod(duty));
  return text + (amperes ? ": " + fixed(*amperes, 1) + " A" : ": no current");
}

// Collects SVG elements in `out`. The lane methods take a complete signal or list and select what
// falls into the window themselves, so the same data serves every panel. Elements that belong
// together are wrapped in a group whose title the viewer shows as a tooltip.
class Picture {
 public:
  std::ostringstream out;

  void rect(double x, double y, double w, double h, const std::string& fill,
            const std::string& extra = "") {
    // At least half a pixel wide, so that a very short stretch does not vanish. `extra` goes into
    // the tag as it is and has to begin with a space.
    out << "<rect x=\"" << fixed(x, 1) << "\" y=\"" << fixed(y, 1) << "\" width=\""
        << fixed(std::max(w, 0.5), 1) << "\" height=\"" << fixed(h, 1) << "\" fill=\"" << fill
        << "\"" << extra << "/>\n";
  }
  void text(double x, double y, const std::string& content, const std::string& extra = "") {
    // Only the content is escaped; `extra` holds finished attributes.
    out << "<text x=\"" << fixed(x, 1) << "\" y=\"" << fixed(y, 1) << "\"" << extra << ">"
        << escaped(content) << "</text>\n";
  }
  void line(double x1, double y1, double x2, double y2, const std::string& stroke) {
    out << "<line x1=\"" << fixed(x1, 1) << "\" y1=\"" << fixed(y1, 1) << "\" x2=\"" << fixed(x2, 1)
        << "\" y2=\"" << fixed(y2, 1) << "\" stroke=\"" << stroke << "\"/>\n";
  }

  // An on/off signal as a bar; where it changes faster than a pixel, paler by its share.
  void bar(const Steps& steps, double end, const Window& w, double y, double h,
           const std::string& colour) {
    rect(w.x, y + h - 1, w.width, 1, "#ddd");  // the lane itself, off
    std::vector<double> on(static_cast<size_t>(w.width), 0.0);
    for_each_column(steps, end, w, [&](int column, double share, int value) {
      if (value != 0) {
        on[static_cast<size_t>(column)] += share;
      }
    });
    for (int column = 0; column < w.width;) {
      // The share is rounded up to quarters, so similar neighbours merge into one rectangle and
      // short pulses stay visible: 0.3 becomes 0.5. The 0.01 keeps rounding noise from lifting an
      // exact 0.5 to 0.75; it also drops shares of up to 0.0025.
      const double level = std::ceil(on[static_cast<size_t>(column)] * 4 - 0.01) / 4;
      int next = column + 1;
      while (next < w.width && std::ceil(on[static_cast<size_t>(next)] * 4 - 0.01) / 4 == level) {
        ++next;
      }
      if (level > 0) {
        rect(w.x + column, y, next - column, h, colour,
             level < 1 ? " fill-opacity=\"" + fixed(level, 2) + "\"" : "");
      }
      column = next;
    }
  }

  // A signal of a few named values: each stretch coloured and, where wide enough, named.
  void named(const Steps& steps, double end, const Window& w, double y, double h,
             const std::vector<const char*>& names, const std::vector<const char*>& colours) {
    // For each column, how much of it every value holds. There is room for the values 0 to 7, and
    // each value drawn also needs an entry in `names` and `colours`, as nothing checks the index.
    std::vector<std::array<double, 8>> held(static_cast<size_t>(w.width));
    for_each_column(steps, end, w, [&](int column, double share, int value) {
      held[static_cast<size_t>(column)][static_cast<size_t>(value)] += share;
    });
    const auto dominant = [&](int column) {
      const auto& h8 = held[static_cast<size_t>(column)];
      // On a tie the lower value wins, because max_element returns the first of equals. A column
      // that no step touches gives -1.
      const auto best = std::max_element(h8.begin(), h8.end());
      return *best > 0 ? static_cast<int>(best - h8.begin()) : -1;
    };
    for (int column = 0; column < w.width;) {
      const int value = dominant(column);
      int next = column + 1;
      while (next < w.width && dominant(next) == value) {
        ++next;
      }
      // Value 0 stands for no state and leaves the lane blank, as does a column without data.
      if (value > 0) {
        const auto v = static_cast<size_t>(value);
        rect(w.x + column, y, next - column, h, colours[v],
             " stroke=\"#fff\" stroke-width=\"0.5\"");
        if (next - column >= 10) {
          text(w.x + column + 2, y + h - 3, names[v], " class=\"v\"");
        }
      }
      column = next;
    }
  }

  // Point events with labels over a few rows; a label that finds no room keeps only its mark
  // (and its tooltip).
  void marks(const std::vector<Mark>& list, const Window& w, double y, int rows,
             const std::string& colour, size_t longest) {
    // Per row, the x from which it is free again. This works because the marks come in time order,
    // so x does not go back.
    std::vector<double> free_from(static_cast<size_t>(rows), -1e9);
    for (const Mark& m : list) {
      if (m.at < w.from || m.at > w.to) {
        continue;
      }
      const double x = w.px(m.at);
      const std::string stroke = m.failed ? "#d62728" : colour;
      out << "<g><title>" << escaped(fixed(m.at, 6) + " " + m.title) << "</title>\n";
      line(x, y, x, y + rows * 11.0, stroke);
      const std::string label = shortened(m.label, longest);
      // Takes the first row with room. A label of 24 characters at x = 100 blocks its row up to
      // 250.4, so a mark at 200 moves to the next row.
      for (size_t row = 0; row < free_from.size(); ++row) {
        if (free_from[row] < x) {
          text(x + 2, y + 9 + static_cast<double>(row) * 11, label,
               m.failed ? " class=\"l\" fill=\"#d62728\"" : " class=\"l\"");
          free_from[row] = x + 4 + kCharWidth * static_cast<double>(label.size());
          break;
        }
      }
      out << "</g>\n";
    }
  }

  void expectations(const std::vector<Mark>& list, const Window& w, double y) {
    double label_free = -1e9;
    for (const Mark& m : list) {
      if (m.at < w.from || m.at > w.to) {
        continue;
      }
      const double x = w.px(m.at);
      out << "<g><title>" << escaped(fixed(m.at, 6) + " " + m.title) << "</title>\n";
      if (m.failed) {
        out << "<path d=\"M" << fixed(x - 4, 1) << ' ' << fixed(y, 1) << "l8 8m0 -8l-8 8\" "
            << "stroke=\"#d62728\" stroke-width=\"2\"/>\n";
      } else {
        out << "<circle cx=\"" << fixed(x, 1) << "\" cy=\"" << fixed(y + 4, 1)
            << "\" r=\"3.5\" fill=\"#2ca02c\"/>\n";
      }
      // A failed expectation gets its label even where it overlaps another; a passed one only
      // where there is room.
      if (m.failed || x > label_free) {
        text(x - 3, y + 19, m.label,
             m.failed ? " class=\"l\" fill=\"#d62728\" font-weight=\"bold\"" : " class=\"l\"");
        label_free = x + 4 + kCharWidth * static_cast<double>(m.label.size());
      }
      out << "</g>\n";
    }
  }

  // The pilot's envelope; its levels labelled at the side, each stretch's level on hover.
  void pilot(const std::vector<PilotLevel>& levels, double end, const Window& w, double y, double h,
             const std::string& gun) {
    // 0 V lies in the middle of the lane. Scaling to 12.6 instead of 12 keeps the outer lines
    // inside: at a height of 96, +12 V is drawn 2.3 below the top edge.
    const auto vy = [&](double v) { return y + h / 2 - v / 12.6 * (h / 2); };
    for (const double v : kPilotLevels) {
      line(w.x, vy(v), w.x + w.width, vy(v), v == 0 ? "#bbb" : "#eee");
      text(w.x - 4, vy(v) + 2.5, (v > 0 ? "+" : "") + fixed(v, 0) + " V",
           " class=\"s\" text-anchor=\"end\"");
    }
    struct Column {
      // Start values beyond any level drawn here, so the first level that touches the column
      // replaces both.
      double top = -99;
      double bottom = 99;
      int level = -1;  // the level that holds most of the column
      double share = 0;
    };
    std::vector<Column> columns(static_cast<size_t>(w.width));
    for (size_t i = 0; i < levels.size(); ++i) {
      // Turns one level into a signal that is 1 while it holds and 0 afterwards, so
      // for_each_column can do the clipping. The 0 part is ignored below.
      const Steps stretch{{levels[i].at, 1}, {i + 1 < levels.size() ? levels[i + 1].at : end, 0}};
      for_each_column(stretch, end, w, [&](int column, double share, int value) {
        if (value == 0) {
          return;
        }
        Column& c = columns[static_cast<size_t>(column)];
        // The envelope takes the extremes of all levels in the column, so a brief excursion stays
        // visible even though the tooltip names the level that holds the largest share.
        c.top = std::max(c.top, levels[i].high);
        c.bottom = std::min(c.bottom, levels[i].low);
        if (share > c.share) {
          c.share = share;
          c.level = static_cast<int>(i);
        }
      });
    }
    for (int column = 0; column < w.width;) {
      const Column c = columns[static_cast<size_t>(column)];
      int next = column + 1;
      // Columns merge only if level and envelope agree, which gives each rectangle a single
      // tooltip.
      while (next < w.width && columns[static_cast<size_t>(next)].level == c.level &&
             columns[static_cast<size_t>(next)].top == c.top &&
             columns[static_cast<size_t>(next)].bottom == c.bottom) {
        ++next;
      }
      if (c.level >= 0) {
        const PilotLevel& l = levels[static_cast<size_t>(c.level)];
        const double until = static_cast<size_t>(c.level) + 1 < levels.size()
                                 ? levels[static_cast<size_t>(c.level) + 1].at
                                 : end;
        out << "<g><title>" << escaped(level_text(gun, l, until)) << "</title>\n";
        const double width = next - column;
        // Levels more than 0.05 V apart are drawn as a band with a lower edge; otherwise the top
        // line alone stands for both.
        if (c.top - c.bottom > 0.05) {
          rect(w.x + column, vy(c.top), width, vy(c.bottom) - vy(c.top), "#9ecae1",
               " fill-opacity=\"0.6\"");
          rect(w.x + column, vy(c.bottom) - 0.75, width, 1.5, "#08519c");
        }
        rect(w.x + column, vy(c.top) - 0.75, width, 1.5, "#08519c");
        out << "</g>\n";
      }
      column = next;
    }
  }

  // The square wave's figures over its bar: frequency, duty and the current the duty announces.
  void wave_figures(const GunTrack& g, double end, const Window& w, double y, double h,
                    const std::string& gun) {
    for (size_t i = 0; i < g.figures.size(); ++i) {
      // An empty text marks where the wave was switched on or off; it ends the figures before it
      // and draws nothing.
      if (g.figures[i].text.empty()) {
        continue;
      }
      const double from = std::max(g.figures[i].at, w.from);
      const double to = std::min(i + 1 < g.figures.size() ? g.figures[i + 1].at : end, w.to);
      if (to <= from) {
        continue;
      }
      const std::string label = wave_text(g.figures[i].text);
      out << "<g><title>"
          << escaped(gun + " square wave " + label + ", from " + fixed(g.figures[i].at, 6) + " s")
          << "</title>\n";
      // Invisible, but it gives the pointer an area to hover over, so the tooltip works even where
      // the label does not fit.
      rect(w.px(from), y, w.px(to) - w.px(from), h, "#6a51a3", " fill-opacity=\"0\"");
      if (w.px(to) - w.px(from) > 6 + kSmallCharWidth * static_cast<double>(label.size())) {
        text(w.px(from) + 3, y + h - 2, label, " class=\"w\"");
      }
      out << "</g>\n";
    }
  }

  // Each reaction the standard limits, from its cause to the station's answer, with the time it
  // took: green within the limit, red past it.
  void reactions(const std::vector<Reaction>& list, const Window& w, double y, int rows) {
    std::vector<double> free_from(static_cast<size_t>(rows), -1e9);
    for (const Reaction& r : list) {
      // Skips only what lies wholly outside. A reaction that reaches into the window is drawn up
      // to its edge, while its label still gives the full duration.
      if (r.effect < w.from || r.cause > w.to) {
        continue;
      }
      const std::string colour = r.within() ? "#2e7d32" : "#d62728";
      const double x0 = w.px(std::max(r.cause, w.from));
      const double x1 = std::max(w.px(std::min(r.effect, w.to)), x0 + 1);
      const std::string label = r.label + " " + duration_text(r.effect - r.cause) +
                                (r.limit > 0 ? " (limit " + duration_text(r.limit) + ")" : "");
      out << "<g><title>"
          << escaped(fixed(r.cause, 6) + " to " + fixed(r.effect, 6) + " s: " + label)
          << "</title>\n";
      for (size_t row = 0; row < free_from.size(); ++row) {
        // The last row takes the bracket even when it is occupied, so no reaction goes missing;
        // its label is then written only if there is room.
        if (free_from[row] < x0 || row + 1 == free_from.size()) {
          const double ry = y + 5 + static_cast<double>(row) * 11;
          // A horizontal line with a short upright at each end, from the cause to the answer.
          out << "<path d=\"M" << fixed(x0, 1) << ' ' << fixed(ry - 3, 1) << "v6m0 -3H"
              << fixed(x1, 1) << "m0 -3v6\" stroke=\"" << colour
              << "\" stroke-width=\"1.5\" fill=\"none\"/>\n";
          // Right of the answer, or as far right as the panel lets it.
          const double width = kCharWidth * static_cast<double>(label.size());
          // If the label is wider than the panel, the left edge wins. The size counts bytes, so an
          // arrow counts as more than one character and the estimate errs on the wide side.
          const double at = std::max(w.x, std::min(x1 + 3, w.x + w.width - width));
          if (free_from[row] < at) {
            text(at, ry + 3, label, " class=\"l\" fill=\"" + colour + "\"");
            free_from[row] = at + width + 3;
          }
          break;
        }
      }
      out << "</g>\n";
    }
  }
};

// Tick steps of 1, 2 or 5 times a power of ten, about every 90 pixels.
void time_axis(Picture& p, const Window& w, double y) {
  const double span = w.to - w.from;
  // The tick distance that would give exactly 90 pixels; the loop below raises it to the next
  // round value. For 60 s over 1142 pixels it is 4.73, the power is 1, and the step goes from 1 to
  // 2 to 5 and stays there.
  const double raw = span / std::max(1.0, w.width / 90.0);
  const double power = std::pow(10.0, std::floor(std::log10(raw)));
  double step = power;
  for (const double m : {2.0, 5.0, 10.0}) {
    if (step < raw) {
      step = power * m;
    }
  }
  // As many decimals as the step needs: none for 5, two for 0.05. The small subtraction keeps a
  // step of exactly 0.1 from gaining a second one through rounding noise.
  const int decimals = std::max(0, static_cast<int>(std::ceil(-std::log10(step) - 1e-9)));
  p.line(w.x, y, w.x + w.width, y, "#444");
  // Each tick is computed as a multiple of the step, so errors do not add up along the axis. The
  // tolerances keep ticks that fall on either edge of the window.
  for (double k = std::ceil(w.from / step - 1e-9); k * step <= w.to + step * 1e-6; k += 1) {
    const double t = k * step + 0.0;  // no "-0"
    const double x = w.px(t);
    p.line(x, y, x, y + 4, "#444");
    p.text(x, y + 14, fixed(t, decimals) + " s", " class=\"l\" text-anchor=\"middle\"");
  }
}

// Draws all lanes for one window from `y` down and returns the y below the axis labels. The lane
// heights depend on `overview` alone, not on the data, so detail panels side by side line up. The
// whole-run panel gets a taller pilot lane and more rows for marks, but shorter labels, as its
// marks stand closer together.
double draw_panel(Picture& p, const Timeline& t, const Window& w, double y,
                  const std::string& heading, bool overview) {
  // Indexed by the values of GunTrack::state, so this list and the colours below must cover 0 to 4
  // in the same order.
  const std::vector<const char*> state_names = {"", "A", "B", "C", "D"};
  const std::vector<const char*> state_colours = {"#fff", "#bdbdbd", "#fdd835", "#66bb6a",
                                                  "#ff7043"};
  const double pilot_height = overview ? 96 : 80;
  p.text(w.x - kLabelWidth, y + 12, heading, " class=\"h\"");
  y += 20;
  const auto label = [&](double at, const std::string& name) {
    p.text(w.x - kLabelWidth, at, name, " class=\"l\"");
  };
  for (size_t gun = 0; gun < 2; ++gun) {
    const GunTrack& g = t.guns[gun];
    const std::string name = "gun" + std::to_string(gun + 1);
    label(y + pilot_height * 0.75 + 3, name + " pilot");  // below the labelled levels
    p.pilot(g.pilot, t.end, w, y, pilot_height, name);
    y += pilot_height + 3;
    label(y + 10, name + " state");
    p.named(g.state, t.end, w, y, 13, state_names, state_colours);
    y += 15;
    label(y + 10, name + " wave");
    // The bar has to come before the figures, whose white text is readable only on top of it.
    p.bar(g.pwm, t.end, w, y, 12, "#6a51a3");
    p.wave_figures(g, t.end, w, y, 12, name);
    y += 14;
    label(y + 8, name + " relay");
    p.bar(g.relay, t.end, w, y, 8, "#444");
    y += 10;
    label(y + 10, name + " light");
    const char* colours[] = {"#e53935", "#43a047", "#1e88e5"};
    // Three stripes of 4 pixels under each other, so a mixed colour shows as several: "red+blue"
    // fills the top and the bottom one.
    for (size_t c = 0; c < 3; ++c) {
      p.bar(g.colour[c], t.end, w, y + 4.0 * static_cast<double>(c), 4, colours[c]);
    }
    y += 18;
  }
  label(y + 8, "buzzer");
  p.bar(t.buzzer, t.end, w, y, 8, "#ff9800");
  y += 12;
  const int rows = overview ? 3 : 2;
  label(y + 9, "inputs");
  p.marks(t.inputs, w, y, rows, "#555", overview ? 24 : 30);
  y += rows * 11 + 3;
  label(y + 9, "serial");
  p.marks(t.serial, w, y, rows, "#00838f", overview ? 26 : 34);
  y += rows * 11 + 3;
  label(y + 9, "reactions");
  p.reactions(t.reactions, w, y, 2);
  y += 2 * 11 + 3;
  label(y + 9, "expect");
  p.expectations(t.expectations, w, y);
  y += 24;
  time_axis(p, w, y);
  return y + 20;
}

}  // namespace

std::string timeline_svg(const std::vector<Event>& events, sim::Instant end,
                         const std::string& title) {
  const Timeline t = timeline::read_events(events, sim::seconds(end));
  constexpr int kWidth = 1240;
  constexpr double kMargin = 10;
  Picture p;
  const Window overview{0.0, t.end, kMargin + kLabelWidth,
                        static_cast<int>(kWidth - 2 * kMargin - kLabelWidth)};
  double y = 30;
  p.text(kMargin, 20,
         title + ": " + fixed(t.end, 3) + " s, " + std::to_string(t.expectations.size()) +
             " expectations, " + std::to_string(t.failures.size()) + " failed",
         " class=\"t\"");
  const auto windows = timeline::detail_windows(t, 8);
  // Kept because the highlights are drawn after the panel, when its lower edge is known.
  const double overview_top = y;
  y = draw_panel(p, t, overview, y, "whole run", true);
  for (size_t i = 0; i < windows.size(); ++i) {
    const double x0 = overview.px(windows[i].first);
    // At least two pixels, or a window of a few milliseconds could not be seen in a long run.
    const double x1 = std::max(overview.px(windows[i].second), x0 + 2);
    // Starts 18 below the panel's top, leaving room for the number, and ends at y - 18, just under
    // the axis line at y - 20. It is translucent because it lies over the finished lanes.
    p.rect(x0, overview_top + 18, x1 - x0, y - overview_top - 36, "#ffeb3b",
           " fill-opacity=\"0.25\"");
    p.text(x0, overview_top + 16, std::to_string(i + 1), " class=\"s\"");
  }
  // Two columns with three margins: (1240 - 30) / 2 = 605 each, of which 527 remain for the plot.
  const int column_width = (kWidth - 3 * static_cast<int>(kMargin)) / 2;
  double row_top = y + 10;
  double row_bottom = row_top;
  for (size_t i = 0; i < windows.size(); ++i) {
    // Even indexes go left, odd ones right. The windows are in time order, so their numbers read
    // row by row and match those in the whole-run panel.
    const size_t column = i % 2;
    const Window w{windows[i].first, windows[i].second,
                   kMargin + kLabelWidth + static_cast<double>(column) * (column_width + kMargin),
                   static_cast<int>(column_width - kLabelWidth)};
    const std::string heading =
        std::to_string(i + 1) + ": " + fixed(w.from, 4) + " s to " + fixed(w.to, 4) + " s";
    row_bottom = std::max(row_bottom, draw_panel(p, t, w, row_top, heading, false));
    // The next row starts only after the right-hand panel, or after the last one if that stands
    // alone on the left, so both panels of a row share the same top.
    if (column == 1 || i + 1 == windows.size()) {
      row_top = row_bottom + 10;
    }
  }
  y = std::max(y, row_top);
  // The expectation marks carry only a line number, so the full text of each failure is repeated
  // here.
  for (const std::string& failure : t.failures) {
    p.text(kMargin, y + 12, "FAILED " + failure, " class=\"l\" fill=\"#d62728\"");
    y += 14;
  }
  // The frame is assembled around the collected elements now that y, and with it the height, is
  // final. The style classes are the ones that the text calls above name in `extra`.
  std::ostringstream svg;
  svg << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << kWidth << "\" height=\""
      << static_cast<int>(y + 10) << "\" viewBox=\"0 0 " << kWidth << ' '
      << static_cast<int>(y + 10) << "\" font-family=\"DejaVu Sans Mono, monospace\">\n"
      << "<style>.t{font-size:14px;font-weight:bold}.h{font-size:12px;font-weight:bold}"
      << ".l{font-size:10px}.s{font-size:8px;fill:#666}.v{font-size:9px}"
      << ".w{font-size:9px;fill:#fff}</style>\n"
      << "<rect width=\"100%\" height=\"100%\" fill=\"#fff\"/>\n"
      << p.out.str() << "</svg>\n";
  return svg.str();
}

}  // namespace evse
