#include "platform/linux/desktop/painted_shape.h"

#include <X11/Xlib.h>
#include <X11/extensions/shape.h>
#include <gdk/gdkx.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace sorv_lib::platform {

namespace {

// About 40 % opaque: the bar's pill, marker and hint are drawn at that opacity and more, their
// soft shadows below it. A shadow kept in the shape would show as a dark fringe, since
// nothing blends it with what lies below.
constexpr std::uint8_t kOpaqueEnough = 96;

// One rectangle of a window shape, in the window's physical pixels.
struct ShapeRect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool operator==(const ShapeRect&) const = default;
};

// The pixels of an alpha mask (`width` x `height`, one byte a pixel, rows one after another)
// with alpha at or above `threshold`, as rectangles in Y-X bands: equal successive rows share
// one rectangle per run.
std::vector<ShapeRect> shape_of_mask(const std::vector<std::uint8_t>& alpha, int width, int height,
                                     std::uint8_t threshold) {
  std::vector<ShapeRect> rects;
  std::size_t band = 0;  // where the previous row's rectangles begin in `rects` (they end it)
  std::vector<ShapeRect> row;
  for (int y = 0; y < height; ++y) {
    row.clear();
    const std::uint8_t* line = alpha.data() + static_cast<std::size_t>(y) * width;
    for (int x = 0; x < width;) {
      if (line[x] < threshold) {
        ++x;
        continue;
      }
      const int start = x;
      while (x < width && line[x] >= threshold) ++x;
      row.push_back({start, y, x - start, 1});
    }
    // A row with the same runs as the band above it makes that band one pixel taller.
    const bool same = !row.empty() && rects.size() - band == row.size() &&
                      std::equal(row.begin(), row.end(), rects.begin() + band,
                                 [](const ShapeRect& a, const ShapeRect& b) {
                                   return a.x == b.x && a.width == b.width;
                                 });
    if (same) {
      for (std::size_t i = band; i < rects.size(); ++i) ++rects[i].height;
      continue;
    }
    band = rects.size();
    rects.insert(rects.end(), row.begin(), row.end());
  }
  return rects;
}

// What one window has painted (its alpha, in physical pixels) and the shape last given to it.
struct PaintedShape {
  std::vector<std::uint8_t> alpha;
  int width = 0;
  int height = 0;
  std::vector<ShapeRect> applied;
  Window applied_to = 0;  // the X window that has `applied`; none after a compositor took over
};

bool composited(GtkWidget* window) {
  return gdk_screen_is_composited(gtk_widget_get_screen(window));
}

GdkWindow* x11_window(GtkWidget* window) {
  GdkWindow* gdk = gtk_widget_get_window(window);
  return gdk && GDK_IS_X11_WINDOW(gdk) ? gdk : nullptr;
}

void set_bounding(GdkWindow* gdk, const std::vector<ShapeRect>& rects) {
  std::vector<XRectangle> x;
  x.reserve(rects.size());
  for (const auto& r : rects) {
    x.push_back({static_cast<short>(r.x), static_cast<short>(r.y),
                 static_cast<unsigned short>(r.width), static_cast<unsigned short>(r.height)});
  }
  XShapeCombineRectangles(GDK_WINDOW_XDISPLAY(gdk), GDK_WINDOW_XID(gdk), ShapeBounding, 0, 0,
                          x.data(), static_cast<int>(x.size()), ShapeSet, YXBanded);
}

void clear_bounding(GdkWindow* gdk) {
  XShapeCombineMask(GDK_WINDOW_XDISPLAY(gdk), GDK_WINDOW_XID(gdk), ShapeBounding, 0, 0, None,
                    ShapeSet);
}

// Gives the X window the shape of the mask unless it has it already.
void apply(PaintedShape& shape, GdkWindow* gdk) {
  auto rects = shape_of_mask(shape.alpha, shape.width, shape.height, kOpaqueEnough);
  const Window xid = GDK_WINDOW_XID(gdk);
  if (xid == shape.applied_to && rects == shape.applied) return;
  set_bounding(gdk, rects);
  shape.applied = std::move(rects);
  shape.applied_to = xid;
}

// Copies the alpha of the physical pixels [x0, x1) x [y0, y1) of `painted` (a surface in the
// window's logical coordinates) into the mask.
void copy_alpha(PaintedShape& shape, cairo_surface_t* painted, int scale, int x0, int y0, int x1,
                int y1) {
  x0 = std::max(0, x0);
  y0 = std::max(0, y0);
  x1 = std::min(shape.width, x1);
  y1 = std::min(shape.height, y1);
  if (x0 >= x1 || y0 >= y1) return;
  cairo_surface_t* image = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, x1 - x0, y1 - y0);
  cairo_surface_set_device_scale(image, scale, scale);
  cairo_t* copy = cairo_create(image);
  cairo_set_operator(copy, CAIRO_OPERATOR_SOURCE);
  cairo_set_source_surface(copy, painted, -static_cast<double>(x0) / scale,
                           -static_cast<double>(y0) / scale);
  cairo_paint(copy);
  cairo_destroy(copy);
  cairo_surface_flush(image);
  const unsigned char* data = cairo_image_surface_get_data(image);
  const int stride = cairo_image_surface_get_stride(image);
  for (int y = y0; y < y1; ++y) {
    const auto* row = reinterpret_cast<const std::uint32_t*>(data + (y - y0) * stride);
    std::uint8_t* out = shape.alpha.data() + static_cast<std::size_t>(y) * shape.width;
    for (int x = x0; x < x1; ++x) out[x] = static_cast<std::uint8_t>(row[x - x0] >> 24);
  }
  cairo_surface_destroy(image);
}

// Copies the alpha of what `content` just painted into the mask: only the pixels of the
// paint's clip, since the rest of the window keeps what it showed (a page often repaints a
// few small pieces, whose bounding box holds pixels this paint left alone).
void take_paint(PaintedShape& shape, GtkWidget* window, GtkWidget* content, cairo_t* cr) {
  GdkWindow* gdk = x11_window(window);
  if (!gdk) return;
  const int scale = gdk_window_get_scale_factor(gdk);
  const int width = gdk_window_get_width(gdk) * scale;
  const int height = gdk_window_get_height(gdk) * scale;
  if (width != shape.width || height != shape.height) {
    shape.width = width;
    shape.height = height;
    shape.alpha.assign(static_cast<std::size_t>(width) * height, 0);
  }
  // `cr` draws in the content's coordinates; the mask and the painted surface are the
  // window's.
  int dx = 0;
  int dy = 0;
  gtk_widget_translate_coordinates(content, window, 0, 0, &dx, &dy);
  cairo_surface_t* painted = cairo_get_target(cr);
  auto copy_rect = [&](double x, double y, double w, double h) {
    x += dx;
    y += dy;
    copy_alpha(shape, painted, scale, static_cast<int>(std::floor(x * scale)),
               static_cast<int>(std::floor(y * scale)),
               static_cast<int>(std::ceil((x + w) * scale)),
               static_cast<int>(std::ceil((y + h) * scale)));
  };
  cairo_rectangle_list_t* clip = cairo_copy_clip_rectangle_list(cr);
  if (clip->status == CAIRO_STATUS_SUCCESS) {
    for (int i = 0; i < clip->num_rectangles; ++i) {
      const cairo_rectangle_t& r = clip->rectangles[i];
      copy_rect(r.x, r.y, r.width, r.height);
    }
  } else {
    double x1 = 0;
    double y1 = 0;
    double x2 = 0;
    double y2 = 0;
    cairo_clip_extents(cr, &x1, &y1, &x2, &y2);
    copy_rect(x1, y1, x2 - x1, y2 - y1);
  }
  cairo_rectangle_list_destroy(clip);
}

// After the content (the web view) has painted: the shape follows.
gboolean on_drawn(GtkWidget* content, cairo_t* cr, gpointer data) {
  auto* window = gtk_widget_get_toplevel(content);
  if (composited(window)) return FALSE;
  auto& shape = *static_cast<PaintedShape*>(data);
  take_paint(shape, window, content, cr);
  if (GdkWindow* gdk = x11_window(window)) apply(shape, gdk);
  return FALSE;
}

// A new X window starts empty while nothing is composited, so it never shows as a box before
// its first paint.
void on_realized(GtkWidget* window, gpointer data) {
  auto& shape = *static_cast<PaintedShape*>(data);
  GdkWindow* gdk = x11_window(window);
  if (!gdk || composited(window)) return;
  shape.alpha.assign(shape.alpha.size(), 0);
  shape.applied.clear();
  set_bounding(gdk, shape.applied);
  shape.applied_to = GDK_WINDOW_XID(gdk);
}

void on_composited_changed(GdkScreen*, gpointer data) {
  auto* window = static_cast<GtkWidget*>(data);
  auto& shape = *static_cast<PaintedShape*>(g_object_get_data(G_OBJECT(window), "sorv-shape"));
  GdkWindow* gdk = x11_window(window);
  if (!gdk) return;
  if (composited(window)) {
    clear_bounding(gdk);
    shape.applied.clear();
    shape.applied_to = 0;
  } else {
    // The page paints again in full, and the shape follows.
    gtk_widget_queue_draw(window);
  }
}

}  // namespace

void repaint_from_clear(GtkWidget* window, GtkWidget* content) {
  if (composited(window)) return;
  // The view is held until the last step, in case its window goes meanwhile. Only the view's
  // allocation changes, never what it asks for, so the window keeps its size.
  const auto narrow_then_restore = [](gpointer data) -> gboolean {
    auto* view = static_cast<GtkWidget*>(data);
    GtkAllocation full;
    gtk_widget_get_allocation(view, &full);
    if (full.height < 2) return G_SOURCE_REMOVE;
    GtkAllocation narrowed = full;
    narrowed.y += 1;
    narrowed.height -= 1;
    gtk_widget_size_allocate(view, &narrowed);
    g_timeout_add_full(
        G_PRIORITY_DEFAULT, 400,
        [](gpointer held) -> gboolean {
          gtk_widget_queue_resize(static_cast<GtkWidget*>(held));
          return G_SOURCE_REMOVE;
        },
        g_object_ref(view), g_object_unref);
    return G_SOURCE_REMOVE;
  };
  for (const guint delay : {300U, 2000U, 5000U}) {
    g_timeout_add_full(G_PRIORITY_DEFAULT, delay, narrow_then_restore, g_object_ref(content),
                       g_object_unref);
  }
}

void follow_painted_shape(GtkWidget* window, GtkWidget* content) {
  auto* shape = new PaintedShape;
  g_object_set_data_full(G_OBJECT(window), "sorv-shape", shape,
                         [](gpointer p) { delete static_cast<PaintedShape*>(p); });
  // The content paints in its own (client-side) window, often without the window around it.
  g_signal_connect_after(content, "draw", G_CALLBACK(on_drawn), shape);
  g_signal_connect_after(window, "realize", G_CALLBACK(on_realized), shape);
  // Disconnected when the window goes.
  g_signal_connect_object(gtk_widget_get_screen(window), "composited-changed",
                          G_CALLBACK(on_composited_changed), window, G_CONNECT_DEFAULT);
}

}  // namespace sorv_lib::platform
