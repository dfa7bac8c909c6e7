/*
 * Turns a model list or one model's detail into an output document holding both JSON members and
 * text lines. Each document function calls its text renderer and splits the result with lines_of,
 * so the lines match the rendered text. The detail text goes variant by variant through price,
 * defaults and parameters, and misdeclared_media_params decides whether the parameters are listed
 * or replaced by a notice. Apart from a constant list of names, nothing is kept between calls.
 */
#include "catalog/render.hpp"

#include <algorithm>

#include "util/strings.hpp"

namespace velmor::catalog {

namespace {

const char* kPointsNote =
    "POINTS is the registry's list price. A range means the model's capabilities disagree and the server picks one "
    "of them, not the one matching your request \xE2\x80\x94 `gen --dry-run` is the only authoritative quote.";

const char* kNoGuarantee =
    "A listed parameter is not a guarantee it takes effect: the server can accept and ignore one, with no warning and "
    "no refund. Check the produced file.";

// Used as a format string: its single %s takes the joined parameter names, and a literal percent
// sign added here would have to be doubled.
const char* kMisdeclaredNotice =
    "parameters: not shown. The registry declares an image/video generation schema for this text capability (%s), "
    "which cannot apply to a text result \xE2\x80\x94 listing it would read as usable. Measured on dev: the model "
    "takes a prompt plus reference material (--image / --video) and answers with text. Tracked as defect C in the "
    "generation-params ticket; this notice disappears on its own once the registry row is corrected.";

// Entries have to be lower case, because misdeclared_media_params lower-cases a parameter's name
// before looking it up.
const std::vector<std::string>& media_param_names() {
  static const std::vector<std::string> kNames = {"aspect_ratio", "ratio",          "output_format", "resolution",
                                                  "duration",     "generate_audio", "watermark"};
  return kNames;
}

size_t code_points(const std::string& s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) {
    char32_t cp = 0;
    // At least one byte is consumed per step, so the loop ends even if nothing can be decoded.
    i += std::max<size_t>(1, util::utf8_decode(s, i, cp));
  }
  return n;
}

// Field widths count characters, not bytes.
std::string pad_right(const std::string& s, size_t width) {
  // Text that is already wide enough comes back whole, never cut. The comparison also guards the
  // subtraction, which is unsigned and would wrap to a huge count if n exceeded width.
  const size_t n = code_points(s);
  return n >= width ? s : s + std::string(width - n, ' ');
}

std::string pad_left(const std::string& s, size_t width) {
  const size_t n = code_points(s);
  return n >= width ? s : std::string(width - n, ' ') + s;
}

// The heading and the rows both go through here, which keeps the columns aligned. An id over 46
// characters pushes the rest of its line to the right. The capabilities come last and need no
// padding.
std::string table_line(const std::string& type, const std::string& id, const std::string& points,
                       const std::string& caps) {
  return pad_right(type, 6) + " " + pad_right(id, 46) + " " + pad_left(points, 8) + "  " + caps + "\n";
}

// "title:" and one line per key (sorted), undeclared ones marked; nothing
// for an empty map.
void write_param_map(std::string& out, const std::string& title, const util::Value& map,
                     const std::vector<std::string>& undeclared) {
  if (!map.is_object() || map.empty()) return;
  out += title + ":\n";
  for (auto it = map.begin(); it != map.end(); ++it) {
    const bool marked = std::find(undeclared.begin(), undeclared.end(), it.key()) != undeclared.end();
    out += "  " + pad_right(it.key(), 22) + " " + util::value_text(it.value()) + (marked ? "   (not in the schema)" : "") +
           "\n";
  }
}

std::string plural(size_t n, const std::string& one, const std::string& many) { return n == 1 ? one : many; }

// The lines of a text that ends in a line feed.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

}  // namespace

output::Document models_document(const std::vector<Model>& models) {
  output::Document doc;
  util::Json list = util::Json::array();
  for (const auto& m : models) list.push_back(util::write_record(m));
  doc.members["models"] = std::move(list);
  // Counts the models passed in, so for a filtered list it is the filtered number.
  doc.members["total"] = models.size();
  doc.lines = lines_of(render_models(models));
  doc.bare = true;
  return doc;
}

output::Document detail_document(const Detail& detail) {
  output::Document doc;
  doc.members = util::write_record(detail);
  doc.lines = lines_of(render_detail(detail));
  doc.bare = true;
  return doc;
}

std::string render_models(const std::vector<Model>& models) {
  std::string out = table_line("TYPE", "MODEL_ID", "POINTS", "CAPABILITIES");
  for (const auto& m : models) out += table_line(m.type, m.model_id, points_column(m), util::join(m.capabilities, ","));
  out += util::format("%d model(s)\n", static_cast<int>(models.size()));
  out += std::string(kPointsNote) + "\n";
  return out;
}

// Points 4 with points_up_to 80 give "4-80"; points 7 with points_up_to 0 give "7", as a single
// price leaves the upper bound at 0.
std::string points_column(const Model& m) {
  if (m.points == 0 && m.points_up_to == 0) return "-";
  if (m.points < m.points_up_to) {
    return util::format("%lld-%lld", static_cast<long long>(m.points), static_cast<long long>(m.points_up_to));
  }
  return std::to_string(m.points);
}

std::string render_detail(const Detail& d) {
  std::string out = "model_id: " + d.model_id + "\n";
  if (!d.name.empty()) out += "name: " + d.name + "\n";
  if (!d.capabilities.empty()) out += "capabilities: " + util::join(d.capabilities, ", ") + "\n";
  if (!d.types.empty()) out += "gen --type: " + util::join(d.types, ", ") + "\n";
  if (!d.description.empty()) out += "description: " + d.description + "\n";
  if (!d.active) out += "active: no (not on this endpoint's list; usable with -m, confirm with --dry-run)\n";
  for (const auto& v : d.variants) {
    out += "\n";
    // With a single variant the heading is dropped, as the capabilities line at the top already
    // names them.
    if (d.variants.size() > 1) out += "[" + util::join(v.capabilities, ", ") + "]\n";
    // list_points is above 0 only when it differs from points, so both tests passing means there
    // is a discount to show: points 80 and list 100 with discount 0.8 print all three. Without
    // points the base price of a model configuration is used, and if that is 0 too, no price line
    // appears.
    if (v.points > 0 && v.list_points > 0) {
      out += util::format("points: %lld (list %lld, discount ", static_cast<long long>(v.points),
                          static_cast<long long>(v.list_points)) +
             util::float_text(v.discount) + ")\n";
    } else if (v.points > 0) {
      out += "points: " + std::to_string(v.points) + "\n";
    } else if (v.base_price > 0) {
      out += "base_price: " + util::float_text(v.base_price) + "\n";
    }
    if (!v.pricing_formula.empty()) out += "pricing_formula: " + v.pricing_formula + "\n";
    write_param_map(out, "default_params (server-side defaults)", v.default_params, v.undeclared_defaults);
    // The order of these cases matters: an empty list is reported as undeclared, then a schema
    // that does not fit a text capability is replaced by the notice, and only what remains is
    // listed as accepted.
    if (v.parameters.empty()) {
      out += "parameters: (not declared for this capability)\n";
    } else if (auto media = misdeclared_media_params(v); !media.empty()) {
      out += util::format(kMisdeclaredNotice, util::join(media, ", ")) + "\n";
    } else {
      out += "parameters (accepted):\n";
      for (const auto& p : v.parameters) out += "  " + pad_right(p.name, 22) + " " + param_summary(p) + "\n";
      // "Above" in this note refers to the default_params block written earlier for the same
      // variant. One name reads "is" and "it", two or more read "are" and "them".
      const size_t n = v.undeclared_defaults.size();
      if (n > 0) {
        out += "  (" + util::join(v.undeclared_defaults, ", ") + " above " + plural(n, "is", "are") +
               " sent by the server but absent from the schema \xE2\x80\x94 whether you can set " +
               plural(n, "it", "them") + " is undeclared)\n";
      }
    }
  }
  out += "\n" + std::string(kNoGuarantee) + "\n";
  return out;
}

// Only the parts that exist are collected before joining, so a missing one leaves no gap: an
// integer from 1 to 10 with default 1 reads "integer  1..10  default 1".
std::string param_summary(const Parameter& p) {
  std::vector<std::string> parts;
  if (!p.type.empty()) parts.push_back(p.type);
  if (p.required) parts.push_back("required");
  if (!p.enum_values.empty()) {
    std::vector<std::string> values;
    for (const auto& v : p.enum_values) values.push_back(util::value_text(v));
    parts.push_back("one of [" + util::join(values, ", ") + "]");
  }
  if (!p.range.empty()) parts.push_back(p.range);
  // Tests whether a default is present, not its value, so false, 0 and an empty string are still
  // shown.
  if (p.default_value) parts.push_back("default " + util::value_text(*p.default_value));
  if (!p.description.empty()) parts.push_back("\xE2\x80\x94 " + p.description);
  return util::join(parts, "  ");
}

// A variant's capabilities share one schema, so the first text capability settles the answer, and
// returning there keeps names from being repeated when "llm" and "chat" sit in the same variant.
// Without a text capability the result is empty, and the same parameters are listed normally.
// Names keep the schema's spelling.
std::vector<std::string> misdeclared_media_params(const Variant& v) {
  std::vector<std::string> names;
  for (const auto& cap : v.capabilities) {
    if (cli_type(cap) != "text") continue;
    const auto& media = media_param_names();
    for (const auto& p : v.parameters) {
      if (std::find(media.begin(), media.end(), util::to_lower(p.name)) != media.end()) names.push_back(p.name);
    }
    return names;
  }
  return names;
}

}  // namespace velmor::catalog
