// The end-to-end desktop program's page probe: while ORIM_AGENT_E2E is "1"
// and ORIM_AGENT_DESKTOP_PROBE names a path, a local socket there takes one
// script a line, runs it in the main window's page and answers with its
// value as JSON, one a line (an empty line when it failed). The window test
// asks it where the page's controls are and what the page shows; the input
// itself goes to the window as the X server's. Everything runs on the GTK
// thread: no thread of its own.
#include <gio/gio.h>
#include <gio/gunixsocketaddress.h>

#include <string>

#include "base/env.h"
#include "gtk_shell.h"

namespace orim::desktop {

namespace {

struct Client {
  GSocketConnection* conn;
  GDataInputStream* in;
  PageEval eval;
};

void readNext(Client* c);

void drop(Client* c) {
  g_object_unref(c->in);
  g_object_unref(c->conn);
  delete c;
}

void onLine(GObject*, GAsyncResult* res, gpointer data) {
  auto* c = static_cast<Client*>(data);
  gsize len = 0;
  char* line = g_data_input_stream_read_line_finish_utf8(c->in, res, &len, nullptr);
  if (line == nullptr) return drop(c);
  std::string script(line, len);
  g_free(line);
  c->eval(script, [c](std::string out) {
    out += '\n';
    GOutputStream* os = g_io_stream_get_output_stream(G_IO_STREAM(c->conn));
    if (!g_output_stream_write_all(os, out.data(), out.size(), nullptr, nullptr, nullptr)) return drop(c);
    readNext(c);
  });
}

void readNext(Client* c) {
  g_data_input_stream_read_line_async(c->in, G_PRIORITY_DEFAULT, nullptr, onLine, c);
}

gboolean onIncoming(GSocketService*, GSocketConnection* conn, GObject*, gpointer data) {
  auto* c = new Client{G_SOCKET_CONNECTION(g_object_ref(conn)), nullptr, *static_cast<PageEval*>(data)};
  c->in = g_data_input_stream_new(g_io_stream_get_input_stream(G_IO_STREAM(conn)));
  readNext(c);
  return TRUE;
}

}  // namespace

void StartPageProbe(const PageEval& eval) {
  auto e2e = base::ProcessEnv("ORIM_AGENT_E2E");
  auto path = base::ProcessEnv("ORIM_AGENT_DESKTOP_PROBE");
  if (!e2e || *e2e != "1" || !path || path->empty()) return;
  GSocketService* svc = g_socket_service_new();
  GSocketAddress* addr = g_unix_socket_address_new(path->c_str());
  GError* err = nullptr;
  const bool ok = g_socket_listener_add_address(G_SOCKET_LISTENER(svc), addr, G_SOCKET_TYPE_STREAM,
                                                G_SOCKET_PROTOCOL_DEFAULT, nullptr, nullptr, &err);
  g_object_unref(addr);
  if (!ok) {
    g_printerr("desktop probe: %s\n", err != nullptr ? err->message : "cannot listen");
    if (err != nullptr) g_error_free(err);
    g_object_unref(svc);
    return;
  }
  // The probe lives as long as the program.
  auto* held = new PageEval(eval);
  g_signal_connect(svc, "incoming", G_CALLBACK(onIncoming), held);
  g_socket_service_start(svc);
}

}  // namespace orim::desktop
