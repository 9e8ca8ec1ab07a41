/*
 * Lists windows and captures their pixels over XCB. Both operations open a Connection, which
 * closes itself on return, and pass errors back as ScreenResult values. windows() looks up atoms,
 * picks the source of the window ids and lets describe() query them. capture() reads attributes
 * and geometry, derives the pixel layout, and tries read_composite() before read_from_screen();
 * both fetch through read_image(), which hands the bytes to zpixmap_to_rgb().
 */
#include "platform_screen/x11_screen.hpp"

#include <xcb/composite.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <span>

#include "platform_screen/pixels.hpp"
#include "platform_screen/text_property.hpp"

namespace platform_screen {
namespace {

// XCB allocates replies and errors with malloc, so they have to be released with free and not
// delete.
struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};
template <class T>
using Reply = std::unique_ptr<T, FreeDeleter>;

// Titles longer than this are cut; 64 KiB is far beyond any title bar.
constexpr std::uint32_t kMaxPropertyWords = 16384;

// The table is indexed by the core protocol's error codes: 3 gives "BadWindow". Codes past its
// end, such as those of extensions, are shown as numbers.
std::string core_error_name(int code) {
  static constexpr std::array<const char*, 18> names = {
      "Success",   "BadRequest", "BadValue",    "BadWindow",   "BadPixmap", "BadAtom",
      "BadCursor", "BadFont",    "BadMatch",    "BadDrawable", "BadAccess", "BadAlloc",
      "BadColor",  "BadGC",      "BadIDChoice", "BadName",     "BadLength", "BadImplementation"};
  if (code >= 0 && code < static_cast<int>(names.size())) return names[static_cast<std::size_t>(code)];
  return "X error " + std::to_string(code);
}

ScreenError protocol_error(const xcb_generic_error_t& e, std::string_view what) {
  const int code = e.error_code;
  // BadWindow and BadDrawable mean the id no longer names anything. BadMatch is how the server
  // refuses to read a window that has no readable content at that moment. The remaining codes
  // count as server failures.
  const ScreenFailure kind = code == XCB_WINDOW || code == XCB_DRAWABLE ? ScreenFailure::window_gone
                             : code == XCB_MATCH                        ? ScreenFailure::not_capturable
                                                                        : ScreenFailure::server;
  return {kind, code, core_error_name(code) + " (" + std::string(what) + ")"};
}

// Owns one XCB connection and remembers the screen that the display name selects. It can be moved
// but not copied, so the connection is closed once.
class Connection {
 public:
  static ScreenResult<Connection> open(const std::optional<std::string>& display) {
    int screen_number = 0;
    xcb_connection_t* c = xcb_connect(display ? display->c_str() : nullptr, &screen_number);
    // Wrapped before the error check because xcb_connect returns an object even on failure, and
    // that object must be disconnected too.
    Connection conn(c);
    if (int err = xcb_connection_has_error(c)) {
      const char* name = display ? display->c_str() : std::getenv("DISPLAY");
      return std::unexpected(ScreenError{ScreenFailure::server, 0,
                                         "cannot connect to the X display \"" + std::string(name ? name : "") +
                                             "\" (xcb error " + std::to_string(err) + ")"});
    }
    // Steps to the screen the display name asked for; `rem` reaches zero when the display has
    // fewer screens than that.
    auto it = xcb_setup_roots_iterator(xcb_get_setup(c));
    for (int i = 0; i < screen_number && it.rem; ++i) xcb_screen_next(&it);
    if (!it.rem) return std::unexpected(ScreenError{ScreenFailure::server, 0, "the X display has no such screen"});
    conn.m_screen = it.data;
    return conn;
  }

  // The source is left with a null connection, so its destructor does not close the one that moved
  // here.
  Connection(Connection&& other) noexcept
      : m_c(std::exchange(other.m_c, nullptr)), m_screen(std::exchange(other.m_screen, nullptr)) {}
  Connection& operator=(Connection&&) = delete;
  ~Connection() {
    if (m_c) xcb_disconnect(m_c);
  }

  xcb_connection_t* get() const { return m_c; }
  const xcb_screen_t& screen() const { return *m_screen; }

  // The reply, or the request's error; a connection that broke meanwhile is a server failure.
  template <class R>
  ScreenResult<Reply<R>> reply(R* r, xcb_generic_error_t* e, std::string_view what) const {
    // Takes ownership of both pointers at once, so they are freed on whichever path is left.
    Reply<xcb_generic_error_t> error(e);
    Reply<R> value(r);
    if (error) return std::unexpected(protocol_error(*error, what));
    if (!value) return std::unexpected(broken(what));
    return value;
  }

  ScreenError broken(std::string_view what) const {
    return {ScreenFailure::server, 0,
            "connection to the X display lost (" + std::string(what) + ", xcb error " +
                std::to_string(xcb_connection_has_error(m_c)) + ")"};
  }

 private:
  explicit Connection(xcb_connection_t* c) : m_c(c) {}
  xcb_connection_t* m_c;
  // Points into the setup data that the connection owns, so it is valid as long as the connection
  // is open.
  const xcb_screen_t* m_screen = nullptr;
};

// XCB_ATOM_NONE stands for a name the server does not know or a lookup that failed.
struct Atoms {
  xcb_atom_t client_list_stacking = XCB_ATOM_NONE;
  xcb_atom_t net_wm_name = XCB_ATOM_NONE;
  xcb_atom_t utf8_string = XCB_ATOM_NONE;
  xcb_atom_t compound_text = XCB_ATOM_NONE;
};

Atoms intern_atoms(const Connection& conn) {
  // The order must match the fields of Atoms, which are filled by position at the end.
  static constexpr std::array<std::string_view, 4> names = {"_NET_CLIENT_LIST_STACKING", "_NET_WM_NAME", "UTF8_STRING",
                                                            "COMPOUND_TEXT"};
  // The requests are sent before the first reply is awaited, so the four lookups cost one round
  // trip. The argument 1 asks for existing atoms only: a name nobody has interned cannot be in use
  // as a property.
  std::array<xcb_intern_atom_cookie_t, names.size()> cookies{};
  for (std::size_t i = 0; i < names.size(); ++i)
    cookies[i] = xcb_intern_atom(conn.get(), 1, static_cast<std::uint16_t>(names[i].size()), names[i].data());
  std::array<xcb_atom_t, names.size()> atoms{};
  for (std::size_t i = 0; i < names.size(); ++i) {
    Reply<xcb_intern_atom_reply_t> r(xcb_intern_atom_reply(conn.get(), cookies[i], nullptr));
    atoms[i] = r ? r->atom : xcb_atom_t{XCB_ATOM_NONE};
  }
  return {atoms[0], atoms[1], atoms[2], atoms[3]};
}

// Accepts whatever type the property has, because the readers choose the decoding from it. The
// length counts 4-byte units. If `property` is XCB_ATOM_NONE the server answers with an error, the
// reply comes back null, and window_title() falls back to WM_NAME.
xcb_get_property_cookie_t ask_property(const Connection& conn, xcb_window_t window, xcb_atom_t property) {
  return xcb_get_property(conn.get(), 0, window, property, XCB_GET_PROPERTY_TYPE_ANY, 0, kMaxPropertyWords);
}

std::span<const char> property_bytes(const xcb_get_property_reply_t& r) {
  // Text has 8-bit units. An absent property has format 0 and gives an empty span too. The span
  // borrows from the reply, which has to outlive it.
  if (r.format != 8) return {};
  return {static_cast<const char*>(xcb_get_property_value(&r)),
          static_cast<std::size_t>(xcb_get_property_value_length(&r))};
}

// The stacking list kept by a window manager (bottom to top), or nothing without one.
std::optional<std::vector<xcb_window_t>> stacking_list(const Connection& conn, const Atoms& atoms) {
  if (atoms.client_list_stacking == XCB_ATOM_NONE) return std::nullopt;
  Reply<xcb_get_property_reply_t> r(xcb_get_property_reply(
      conn.get(),
      xcb_get_property(conn.get(), 0, conn.screen().root, atoms.client_list_stacking, XCB_ATOM_WINDOW, 0, 1u << 20),
      nullptr));
  // An absent property comes back without a type and ends here, which sends windows() to the
  // children of the root.
  if (!r || r->type != XCB_ATOM_WINDOW || r->format != 32) return std::nullopt;
  const auto* ids = static_cast<const xcb_window_t*>(xcb_get_property_value(r.get()));
  // The length is in bytes, so 40 bytes hold 10 window ids.
  const auto count = static_cast<std::size_t>(xcb_get_property_value_length(r.get())) / sizeof(xcb_window_t);
  return std::vector<xcb_window_t>(ids, ids + count);
}

ScreenResult<std::vector<xcb_window_t>> root_children(const Connection& conn) {
  auto tree = conn.reply(xcb_query_tree_reply(conn.get(), xcb_query_tree(conn.get(), conn.screen().root), nullptr),
                         nullptr, "query tree");
  if (!tree) return std::unexpected(tree.error());
  const xcb_window_t* ids = xcb_query_tree_children(tree->get());
  // Copied because `ids` points into the reply, which is freed on return.
  return std::vector<xcb_window_t>(ids, ids + xcb_query_tree_children_length(tree->get()));
}

// The outstanding requests of one window, each cookie to be exchanged for its reply later.
struct Pending {
  xcb_window_t id;
  xcb_get_window_attributes_cookie_t attributes;
  xcb_get_geometry_cookie_t geometry;
  xcb_get_property_cookie_t wm_class, net_wm_name, wm_name;
};

std::string window_title(const Atoms& atoms, const xcb_get_property_reply_t* net_wm_name,
                         const xcb_get_property_reply_t* wm_name) {
  // A UTF-8 _NET_WM_NAME wins even when it is empty. The format test also rejects an absent
  // property when UTF8_STRING itself is unknown and both types would compare equal as none.
  if (net_wm_name && net_wm_name->type == atoms.utf8_string && net_wm_name->format == 8)
    return property_text(property_bytes(*net_wm_name), TextEncoding::utf8);
  if (!wm_name || wm_name->type == XCB_ATOM_NONE) return "";
  // Types other than the two named here are read as Latin-1, which accepts every byte.
  const TextEncoding encoding = wm_name->type == atoms.utf8_string     ? TextEncoding::utf8
                                : wm_name->type == atoms.compound_text ? TextEncoding::compound_text
                                                                       : TextEncoding::latin1;
  return property_text(property_bytes(*wm_name), encoding);
}

// All requests go out first and the replies are read afterwards: one round trip for the list.
std::vector<WindowInfo> describe(const Connection& conn, const Atoms& atoms, const std::vector<xcb_window_t>& ids,
                                 bool top_level_only) {
  // `top_level_only` is set for raw root children, which include pop-ups; the list of a window
  // manager is taken without that filter.
  std::vector<Pending> pending;
  pending.reserve(ids.size());
  for (xcb_window_t id : ids)
    pending.push_back({id, xcb_get_window_attributes(conn.get(), id), xcb_get_geometry(conn.get(), id),
                       ask_property(conn, id, XCB_ATOM_WM_CLASS), ask_property(conn, id, atoms.net_wm_name),
                       ask_property(conn, id, XCB_ATOM_WM_NAME)});
  std::vector<WindowInfo> out;
  out.reserve(ids.size());
  // Front-most first: the server lists bottom to top.
  for (auto it = pending.rbegin(); it != pending.rend(); ++it) {
    // The five replies are collected before a window can be skipped; an unread one would stay
    // queued in the connection until it closes.
    Reply<xcb_get_window_attributes_reply_t> attributes(
        xcb_get_window_attributes_reply(conn.get(), it->attributes, nullptr));
    Reply<xcb_get_geometry_reply_t> geometry(xcb_get_geometry_reply(conn.get(), it->geometry, nullptr));
    Reply<xcb_get_property_reply_t> wm_class(xcb_get_property_reply(conn.get(), it->wm_class, nullptr));
    Reply<xcb_get_property_reply_t> net_wm_name(xcb_get_property_reply(conn.get(), it->net_wm_name, nullptr));
    Reply<xcb_get_property_reply_t> wm_name(xcb_get_property_reply(conn.get(), it->wm_name, nullptr));
    // Attributes and geometry are indispensable, while missing properties just leave the texts
    // empty.
    if (!attributes || !geometry) continue;  // closed while we asked
    if (attributes->_class == XCB_WINDOW_CLASS_INPUT_ONLY) continue;
    if (top_level_only && attributes->override_redirect) continue;  // menus, tooltips, pop-ups
    out.push_back({it->id, wm_class ? wm_class_app_name(property_bytes(*wm_class)) : std::string(),
                   window_title(atoms, net_wm_name.get(), wm_name.get()), geometry->width, geometry->height,
                   attributes->map_state == XCB_MAP_STATE_VIEWABLE});
  }
  return out;
}

// Null when this screen does not offer the visual. The masks then stay zero, which
// zpixmap_to_rgb() takes as the common layout.
const xcb_visualtype_t* find_visual(const xcb_screen_t& screen, xcb_visualid_t id) {
  for (auto depths = xcb_screen_allowed_depths_iterator(&screen); depths.rem; xcb_depth_next(&depths))
    for (auto visuals = xcb_depth_visuals_iterator(depths.data); visuals.rem; xcb_visualtype_next(&visuals))
      if (visuals.data->visual_id == id) return visuals.data;
  return nullptr;
}

// How the server lays out images of one depth; the row stride depends on the width read.
struct ImageFormat {
  // Its stride stays 0 until for_width() returns a copy with the real value.
  PixelLayout layout;
  int scanline_pad = 32;

  PixelLayout for_width(int width) const {
    PixelLayout out = layout;
    // Rounds the row up to a whole number of pad units: 5 pixels of 24 bits are 120 bits, which a
    // pad of 32 extends to 128, so the stride is 16 bytes.
    const int row_bits = (width * layout.bits_per_pixel + scanline_pad - 1) / scanline_pad * scanline_pad;
    out.stride = row_bits / 8;
    return out;
  }
};

std::optional<ImageFormat> image_format(const Connection& conn, std::uint8_t depth, const xcb_visualtype_t* visual) {
  const xcb_setup_t* setup = xcb_get_setup(conn.get());
  for (auto formats = xcb_setup_pixmap_formats_iterator(setup); formats.rem; xcb_format_next(&formats)) {
    if (formats.data->depth != depth) continue;
    // The server announces one format per depth. The lower bound of 8 keeps for_width() from
    // dividing by zero.
    ImageFormat format{{formats.data->bits_per_pixel, 0, setup->image_byte_order == XCB_IMAGE_ORDER_MSB_FIRST},
                       std::max<int>(8, formats.data->scanline_pad)};
    if (visual) {
      format.layout.red_mask = visual->red_mask;
      format.layout.green_mask = visual->green_mask;
      format.layout.blue_mask = visual->blue_mask;
    }
    return format;
  }
  return std::nullopt;
}

// An area in pixels, relative to the top left corner of the drawable it is read from.
struct Rect {
  int x = 0, y = 0, width = 0, height = 0;
};

ScreenResult<platform_image::RgbImage> read_image(const Connection& conn, xcb_drawable_t drawable, Rect area,
                                                  const ImageFormat& format, std::string_view what) {
  // The area must lie inside the drawable, and for a window also on the screen, or the server
  // answers BadMatch. The plane mask of all ones asks for every bit of a pixel.
  auto r = [&] {
    xcb_generic_error_t* e = nullptr;
    auto* reply = xcb_get_image_reply(
        conn.get(),
        xcb_get_image(conn.get(), XCB_IMAGE_FORMAT_Z_PIXMAP, drawable, static_cast<std::int16_t>(area.x),
                      static_cast<std::int16_t>(area.y), static_cast<std::uint16_t>(area.width),
                      static_cast<std::uint16_t>(area.height), ~0u),
        &e);
    return conn.reply(reply, e, what);
  }();
  if (!r) return std::unexpected(r.error());
  const std::span<const std::uint8_t> data(xcb_get_image_data(r->get()),
                                           static_cast<std::size_t>(xcb_get_image_data_length(r->get())));
  // The stride follows from the width of the area read, not from that of the window. The pixels
  // are converted into a new image, so the reply can be freed afterwards.
  auto rgb = zpixmap_to_rgb(data, area.width, area.height, format.for_width(area.width));
  // Data that does not fit the layout the server itself announced is reported as a server failure.
  if (!rgb) return std::unexpected(ScreenError{ScreenFailure::server, 0, rgb.error()});
  return std::move(*rgb);
}

// A window that a compositing manager redirects has its whole content in a pixmap of its own;
// nothing when the window is not redirected (BadMatch) or Composite is missing.
std::optional<ScreenResult<platform_image::RgbImage>> read_composite(const Connection& conn, xcb_window_t window,
                                                                     const Rect& size, const ImageFormat& format) {
  // XCB caches this answer and keeps ownership, which is why it is not wrapped in Reply.
  const xcb_query_extension_reply_t* ext = xcb_get_extension_data(conn.get(), &xcb_composite_id);
  if (!ext || !ext->present) return std::nullopt;
  // NameWindowPixmap exists from Composite 0.2 on; asking for the version also enables it.
  Reply<xcb_composite_query_version_reply_t> version(
      xcb_composite_query_version_reply(conn.get(), xcb_composite_query_version(conn.get(), 0, 4), nullptr));
  if (!version || (version->major_version == 0 && version->minor_version < 2)) return std::nullopt;
  const xcb_pixmap_t pixmap = xcb_generate_id(conn.get());
  // The checked form waits for the server's verdict, so the pixmap is known to exist before it is
  // read.
  Reply<xcb_generic_error_t> error(
      xcb_request_check(conn.get(), xcb_composite_name_window_pixmap_checked(conn.get(), window, pixmap)));
  if (error) {
    // BadMatch alone leads on to reading the screen. Another error, such as BadWindow for a window
    // closed in the meantime, is the final answer.
    if (error->error_code == XCB_MATCH) return std::nullopt;
    return ScreenResult<platform_image::RgbImage>(std::unexpected(protocol_error(*error, "name window pixmap")));
  }
  auto image = read_image(conn, pixmap, size, format, "read window pixmap");
  // Released whether or not the read succeeded; the image holds its own copy of the pixels.
  xcb_free_pixmap(conn.get(), pixmap);
  return image;
}

// Reads what the screen shows of the window; parts outside the screen stay black.
ScreenResult<platform_image::RgbImage> read_from_screen(const Connection& conn, xcb_window_t window, const Rect& size,
                                                        const ImageFormat& format) {
  // Finds where the window's top left corner lies on the root; the coordinates are negative when
  // it sticks out to the left or above.
  auto origin = [&] {
    xcb_generic_error_t* e = nullptr;
    auto* reply = xcb_translate_coordinates_reply(
        conn.get(), xcb_translate_coordinates(conn.get(), window, conn.screen().root, 0, 0), &e);
    return conn.reply(reply, e, "translate coordinates");
  }();
  if (!origin) return std::unexpected(origin.error());
  // Clips the window to the screen in window coordinates. A 400 pixel wide window at x = -100 on a
  // 1920 pixel wide screen gives left = 100 and right = min(400, 2020) = 400, so 300 columns are
  // read. Without the clipping the server would refuse the request.
  const int left = std::max(0, -static_cast<int>((*origin)->dst_x));
  const int top = std::max(0, -static_cast<int>((*origin)->dst_y));
  const int right = std::min(size.width, conn.screen().width_in_pixels - (*origin)->dst_x);
  const int bottom = std::min(size.height, conn.screen().height_in_pixels - (*origin)->dst_y);
  if (right <= left || bottom <= top)
    return std::unexpected(ScreenError{ScreenFailure::not_capturable, 0, "the window is outside the screen"});
  const Rect visible{left, top, right - left, bottom - top};
  auto image = read_image(conn, window, visible, format, "read window");
  if (!image) return image;
  // A fully visible window needs no second buffer.
  if (visible.width == size.width && visible.height == size.height) return image;
  // The new buffer is zeroed, hence black, and has the window's full size. The visible rows are
  // copied to their place in it, three bytes per pixel.
  platform_image::RgbImage whole{
      size.width, size.height, std::vector<std::uint8_t>(platform_image::RgbImage::byte_size(size.width, size.height))};
  for (int y = 0; y < visible.height; ++y)
    std::copy_n(image->at(0, y), static_cast<std::size_t>(visible.width) * 3, whole.at(visible.x, visible.y + y));
  return whole;
}

// Holds just the display name, which no call modifies, so calls from several threads share no
// changing state.
class X11Screen final : public ScreenSource {
 public:
  explicit X11Screen(std::optional<std::string> display) : m_display(std::move(display)) {}

  ScreenResult<std::vector<WindowInfo>> windows() override {
    auto conn = Connection::open(m_display);
    if (!conn) return std::unexpected(conn.error());
    const Atoms atoms = intern_atoms(*conn);
    // An empty list is treated like a missing one, so the root's children are asked in both cases.
    if (auto managed = stacking_list(*conn, atoms); managed && !managed->empty())
      return describe(*conn, atoms, *managed, false);
    auto children = root_children(*conn);
    if (!children) return std::unexpected(children.error());
    return describe(*conn, atoms, *children, true);
  }

  ScreenResult<platform_image::RgbImage> capture(WindowId id) override {
    auto conn = Connection::open(m_display);
    if (!conn) return std::unexpected(conn.error());
    // This is the first request about the window, so an id that no longer exists normally surfaces
    // here, as window_gone.
    auto attributes = [&] {
      xcb_generic_error_t* e = nullptr;
      auto* r = xcb_get_window_attributes_reply(conn->get(), xcb_get_window_attributes(conn->get(), id), &e);
      return conn->reply(r, e, "window attributes");
    }();
    if (!attributes) return std::unexpected(attributes.error());
    auto geometry = [&] {
      xcb_generic_error_t* e = nullptr;
      auto* r = xcb_get_geometry_reply(conn->get(), xcb_get_geometry(conn->get(), id), &e);
      return conn->reply(r, e, "window geometry");
    }();
    if (!geometry) return std::unexpected(geometry.error());
    // Tested before the pixel format is looked up, as such a window has no pixels and no usable
    // depth.
    if ((*attributes)->_class == XCB_WINDOW_CLASS_INPUT_ONLY)
      return std::unexpected(ScreenError{ScreenFailure::not_capturable, 0, "the window is input-only"});
    // The position is zero because both readers work in the window's own coordinates. Sizes are
    // kept at 1 or more, which zpixmap_to_rgb() requires.
    const Rect size{0, 0, std::max<int>(1, (*geometry)->width), std::max<int>(1, (*geometry)->height)};
    auto format = image_format(*conn, (*geometry)->depth, find_visual(conn->screen(), (*attributes)->visual));
    if (!format)
      return std::unexpected(
          ScreenError{ScreenFailure::server, 0, "no pixmap format for depth " + std::to_string((*geometry)->depth)});
    // Comes first because it also shows covered parts. An image or an error from it is final;
    // nullopt moves on to the screen.
    if (auto composited = read_composite(*conn, id, size, *format)) return std::move(*composited);
    // The server would refuse to read an unmapped window with a bare BadMatch; testing here gives
    // a clearer text.
    if ((*attributes)->map_state != XCB_MAP_STATE_VIEWABLE)
      return std::unexpected(ScreenError{ScreenFailure::not_capturable, 0, "the window is not shown on the screen"});
    return read_from_screen(*conn, id, size, *format);
  }

 private:
  std::optional<std::string> m_display;
};

}  // namespace

// Does not connect yet, so an unreachable display shows up as an error of the first windows() or
// capture() call. Without a name, XCB takes the display from the environment.
std::unique_ptr<ScreenSource> make_x11_screen(std::optional<std::string> display) {
  return std::make_unique<X11Screen>(std::move(display));
}

}  // namespace platform_screen
