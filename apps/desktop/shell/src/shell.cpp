#include "larkspine/mail/desktop/shell.hpp"

#include <larkspine/mail/core/log.hpp>
#include <larkspine/mail/desktop/wire/args.hpp>

#include "reply_pieces.hpp"
#include "single_instance.hpp"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace larkspine::mail::desktop {

namespace {

constexpr const char* kMessageHandler = "larkspine";

constexpr const char* kBridgeWorld = "larkspine";

// The two sides of the bridge pass their texts as the detail of a document
// event, "<id> <text>": the request's JSON text or the reply's envelope text,
// as they are. An answer can hold a message of many megabytes, so it is read
// once, by the one JSON parse that makes the page's value, never encoded into
// a wrapper and parsed back out of it.

// The page's side of the bridge (top frame, page world): invoke() posts a
// request event and waits for its reply event.
constexpr const char* kPageBridgeScript = R"JS((() => {
  let next = 0;
  const pending = new Map();
  document.addEventListener("larkspine-ipc-reply", event => {
    const detail = event.detail;
    if (typeof detail !== "string") return;
    const space = detail.indexOf(" ");
    if (space < 1) return;
    const id = Number(detail.slice(0, space));
    const waiting = pending.get(id);
    if (!waiting) return;
    pending.delete(id);
    const envelope = JSON.parse(detail.slice(space + 1));
    if (envelope.ok) waiting.resolve(envelope.value); else waiting.reject(envelope.error);
  });
  function invoke(cmd, args) {
    return new Promise((resolve, reject) => {
      const id = ++next;
      pending.set(id, { resolve, reject });
      const message = JSON.stringify({ cmd: String(cmd), args: args === undefined ? {} : args });
      document.dispatchEvent(new CustomEvent("larkspine-ipc-request", { detail: id + " " + message }));
    });
  }
  Object.defineProperty(window, "__larkspine_ipc__", {
    value: Object.freeze({ invoke }), writable: false, configurable: false, enumerable: false,
  });
})();)JS";

// The shell's side (top frame, its own script world): only this world can
// reach the message handler, so no frame inside the page can post to it.
// The shell answers each message with the reply's text (see
// ScriptReplyResponder), which reaches this script as the rejection's
// message; anything that is not one of the shell's envelopes is the bridge's
// own failure. A long envelope comes in pieces (see ReplyPieces).
constexpr const char* kWorldBridgeScript = R"JS((() => {
  const handler = window.webkit.messageHandlers.larkspine;
  const isEnvelope = text => typeof text === "string" && text.startsWith('{"ok":');
  const isShellText = text => isEnvelope(text) || (typeof text === "string" && /^[+=]/.test(text));
  const answerOf = async message => {
    try {
      await handler.postMessage(message);
      return JSON.stringify({ ok: false, error: "no answer" });
    } catch (error) {
      return isShellText(error?.message) ? error.message : JSON.stringify({ ok: false, error: String(error) });
    }
  };
  // The whole envelope, each next piece of a long one asked for in turn.
  const whole = async text => {
    const pieces = [];
    for (;;) {
      if (pieces.length > 0 && text.startsWith("=")) return pieces.join("") + text.slice(1);
      const space = text.indexOf(" ");
      // Anything else ends the answer: an envelope, or a failure in place of the rest.
      if (!text.startsWith("+") || space < 2) return text;
      pieces.push(text.slice(space + 1));
      text = await answerOf(text.slice(0, space));
    }
  };
  document.addEventListener("larkspine-ipc-request", async event => {
    const detail = event.detail;
    if (typeof detail !== "string") return;
    const space = detail.indexOf(" ");
    if (space < 1) return;
    const id = detail.slice(0, space);
    const message = detail.slice(space + 1);
    // Only this script asks for pieces, for the answers it is reading.
    const text = message.startsWith("+") ? JSON.stringify({ ok: false, error: "invalid invocation: expected a JSON text" })
                                         : await whole(await answerOf(message));
    const reply = isEnvelope(text) ? text : JSON.stringify({ ok: false, error: "the answer was cut short" });
    document.dispatchEvent(new CustomEvent("larkspine-ipc-reply", { detail: id + " " + reply }));
  });
})();)JS";

constexpr std::string_view kOkEnvelope = R"({"ok":true,"value":)";
constexpr std::string_view kErrorEnvelope = R"({"ok":false,"error":)";

// The envelope is written around the JSON text in its own buffer: an answer
// can be tens of megabytes, and it is not copied whole again beside itself.
std::string enveloped(std::string_view head, std::string value_json) {
  value_json.insert(0, head);
  value_json.push_back('}');
  return value_json;
}

std::string json_string(std::string_view text) {
  auto out = json::write_compact(json::Json(std::string(text)));
  return out ? *out : std::string("\"invalid text\"");
}

// Answers one script message, on the main thread, with the reply's text
// rather than a script value. WebKit reads a reply value in its own shared
// script context, which it drops after ten idle seconds and makes anew, in a
// new script engine; a value made in the message's context for an answer that
// comes later (a key derivation, a slow keychain) would be read across two
// engines, and letting go of the message's context would then destroy the
// old engine under the new one, corrupting the window's heap. A text needs no
// script object of ours.
class ScriptReplyResponder final : public Responder {
 public:
  ScriptReplyResponder(AppHandle& app, std::shared_ptr<ReplyPieces> pieces, WebKitScriptMessageReply* reply)
      : app_(app), pieces_(std::move(pieces)), reply_(webkit_script_message_reply_ref(reply)) {}
  ~ScriptReplyResponder() override {
    // Never answered: the page must not wait forever.
    if (reply_.load() != nullptr) post(enveloped(kErrorEnvelope, json_string("no answer")));
  }

  void resolve(std::string json_text) override { post(enveloped(kOkEnvelope, std::move(json_text))); }
  void reject_value(std::string json_text) override { post(enveloped(kErrorEnvelope, std::move(json_text))); }
  void reject_text(std::string text) override { post(enveloped(kErrorEnvelope, json_string(text))); }

  // Answers a "+<token>" request with the next piece of a long reply.
  void next_piece(std::string_view request) {
    auto piece = pieces_->next(request);
    if (!piece) return reject_text("the rest of this answer is no longer available");
    send(std::move(*piece));
  }

 private:
  void post(std::string envelope) { send(pieces_->first(std::move(envelope))); }
  void send(std::string text) {
    // The first answer takes the reply; a second one finds nothing to answer.
    WebKitScriptMessageReply* reply = reply_.exchange(nullptr);
    if (reply == nullptr) return;
    app_.run_on_main([reply, text = std::move(text)] {
      webkit_script_message_reply_return_error_message(reply, text.c_str());
      webkit_script_message_reply_unref(reply);
    });
  }
  AppHandle& app_;
  std::shared_ptr<ReplyPieces> pieces_;
  std::atomic<WebKitScriptMessageReply*> reply_;
};

// One answer line per invocation on standard output (test harness).
class StdioResponder final : public Responder {
 public:
  explicit StdioResponder(AppHandle& app) : app_(app) {}
  void resolve(std::string json_text) override { emit(R"({"ok":)", std::move(json_text)); }
  void reject_value(std::string json_text) override { emit(R"({"error":)", std::move(json_text)); }
  void reject_text(std::string text) override { emit(R"({"error":)", json_string(text)); }

 private:
  // The line is written in its pieces: the answer is not copied into it.
  void emit(std::string_view head, std::string value_json) {
    app_.run_on_main([head, value_json = std::move(value_json)] {
      std::fwrite(head.data(), 1, head.size(), stdout);
      std::fwrite(value_json.data(), 1, value_json.size(), stdout);
      std::fputs("}\n", stdout);
      std::fflush(stdout);
    });
  }
  AppHandle& app_;
};

// What the shell's own notice in the window says, if anything.
enum class Notice { None, WaitingForSetup, StartFailed, PageGaveUp };

struct ShellRuntime {
  AppHandle* app = nullptr;
  const std::vector<std::unique_ptr<Plugin>>* plugins = nullptr;
  const InvokeHandler* handler = nullptr;
  const SetupHook* setup = nullptr;
  ShellOptions options;
  GtkWidget* window = nullptr;
  // The window shows either the web view or the shell's own notice (a line
  // of text, and a Reload button when the page could not be brought back).
  GtkWidget* stack = nullptr;
  GtkWidget* notice_text = nullptr;
  GtkWidget* notice_reload = nullptr;
  Notice notice = Notice::None;
  WebKitWebView* view = nullptr;
  WebKitWebContext* web_context = nullptr;
  GIOChannel* stdin_channel = nullptr;
  std::shared_ptr<ReplyPieces> reply_pieces = std::make_shared<ReplyPieces>();
  std::string line_buffer;
  gint64 activity_told_at = 0;  // monotonic microseconds; 0 before the first

  // The start-up hook runs on its own thread, so that the window paints and
  // says what the start waits for. Until it has returned, the invocations
  // that arrive are held, in their order, and then routed (main thread only).
  std::thread setup_worker;
  std::atomic<bool> setup_returned{false};
  bool setup_done = false;
  guint waiting_notice_timer = 0;
  std::vector<Invocation> held;

  // When the recent ends of the page's web process came (monotonic microseconds).
  std::deque<gint64> page_ends;
};

// More invocations than a page sends while it waits for its first answer:
// a page that sends without end is refused rather than held without bound.
constexpr std::size_t kMaxHeldInvocations = 1024;

// Routes an invocation, or holds it while the start-up hook runs: no command
// is handled before the hook has returned.
void dispatch_invocation(ShellRuntime& shell, Invocation invocation) {
  if (!shell.setup_done) {
    if (shell.held.size() >= kMaxHeldInvocations) {
      invocation.responder->reject_text("the app is still starting");
      return;
    }
    shell.held.push_back(std::move(invocation));
    return;
  }
  route_invocation(*shell.app, *shell.plugins, *shell.handler, std::move(invocation));
}

// Parses {"cmd": ..., "args": {...}}; the error is the shell's text.
std::expected<Invocation, std::string> parse_invocation(std::string_view text) {
  auto parsed = json::parse_strict(text, kInvocationParseLimits);
  if (!parsed) return std::unexpected("invalid invocation: " + parsed.error());
  if (!parsed->is_object() || !parsed->contains("cmd") || !(*parsed)["cmd"].is_string()) {
    return std::unexpected(std::string("invalid invocation: expected an object with a text `cmd`"));
  }
  Invocation invocation;
  invocation.command = (*parsed)["cmd"].get<std::string>();
  if (parsed->contains("args")) {
    const auto& args = (*parsed)["args"];
    if (!args.is_object()) return std::unexpected(std::string("invalid invocation: `args` must be an object"));
    invocation.args = args;
  }
  return invocation;
}

void serve_asset(WebKitURISchemeRequest* request, gpointer user_data) {
  auto* shell = static_cast<ShellRuntime*>(user_data);
  const AppContext& ctx = shell->app->context();
  const std::string uri = webkit_uri_scheme_request_get_uri(request);
  const std::string origin_prefix = std::string(kAppOrigin) + "/";
  const char* raw_path = webkit_uri_scheme_request_get_path(request);
  std::string path = raw_path != nullptr ? raw_path : "";

  const EmbeddedAsset* asset = uri.starts_with(origin_prefix) ? ctx.find_asset(path) : nullptr;
  std::optional<std::string> body;
  if (asset != nullptr) body = decompress_asset(*asset);

  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  std::string csp = ctx.content_security_policy;
  if (asset != nullptr) {
    for (const auto& page : ctx.csp_hashes) {
      if (page.page != path || page.hashes.empty()) continue;
      csp += "; script-src 'self'";
      for (const auto& hash : page.hashes) csp += " " + hash;
    }
  }
  soup_message_headers_append(headers, "Content-Security-Policy", csp.c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");

  WebKitURISchemeResponse* response = nullptr;
  if (!body) {
    static const char kNotFound[] = "Not Found";
    GInputStream* stream = g_memory_input_stream_new_from_data(kNotFound, sizeof(kNotFound) - 1, nullptr);
    response = webkit_uri_scheme_response_new(stream, sizeof(kNotFound) - 1);
    webkit_uri_scheme_response_set_status(response, 404, "Not Found");
    webkit_uri_scheme_response_set_content_type(response, "text/plain");
    g_object_unref(stream);
    if (asset != nullptr) log::error(kShellLogTarget, "assets.decompress_failed", {{"path", path}});
  } else {
    const auto size = static_cast<gint64>(body->size());
    GBytes* bytes = g_bytes_new(body->data(), body->size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);
    response = webkit_uri_scheme_response_new(stream, size);
    webkit_uri_scheme_response_set_status(response, 200, "OK");
    const std::string content_type = std::string(asset->content_type) + (asset->text ? "; charset=utf-8" : "");
    webkit_uri_scheme_response_set_content_type(response, content_type.c_str());
    soup_message_headers_replace(headers, "Content-Type", content_type.c_str());
    g_object_unref(stream);
  }
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

bool is_app_uri(std::string_view uri) { return uri.starts_with(std::string(kAppOrigin) + "/"); }

void open_externally(const ShellRuntime& shell, std::string_view uri) {
  if (auto opened = launch_url(uri, shell.options.opener_log_for_testing); !opened) {
    log::warn(kShellLogTarget, "opener.launch_failed", {{"error", opened.error()}});
  }
}

gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                       gpointer user_data) {
  const auto* shell = static_cast<const ShellRuntime*>(user_data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* raw = webkit_uri_request_get_uri(request);
  const std::string uri = raw != nullptr ? raw : "";

  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      (is_app_uri(uri) || uri == "about:blank" || uri == "about:srcdoc")) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  // A primary-button link click, without Alt, Super or Meta, on an allowed
  // scheme goes to the system's handler. The app's own page links nowhere
  // else, so such a click comes from a message body: its sandboxed frame runs
  // no click handler and may open no window, so a plain click there reaches
  // us as a navigation of the frame. The webview itself never follows it.
  const bool link = webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
  const guint modifiers = webkit_navigation_action_get_modifiers(action);
  const bool forbidden_modifier = (modifiers & (GDK_MOD1_MASK | GDK_SUPER_MASK | GDK_META_MASK)) != 0;
  if (link && !forbidden_modifier && webkit_navigation_action_get_mouse_button(action) == 1 && opener_allows_url(uri)) {
    open_externally(*shell, uri);
  } else {
    log::debug(kShellLogTarget, "navigation.refused", {{"uri", uri.substr(0, 200)}});
  }
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

// The page menu keeps editing and copying only. WebKit's page-navigation
// items (Back, Forward, Stop, Reload) would throw away what the page holds,
// and its frame and link items (open in a new window, download) would bypass
// the opener's checks; on a link only copying its address is offered.
bool menu_item_kept(WebKitContextMenuAction action, bool on_link) {
  if (on_link) return action == WEBKIT_CONTEXT_MENU_ACTION_COPY_LINK_TO_CLIPBOARD;
  switch (action) {
    case WEBKIT_CONTEXT_MENU_ACTION_CUT:
    case WEBKIT_CONTEXT_MENU_ACTION_COPY:
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE:
    case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL:
      return true;
    default:
      return false;
  }
}

// The name of a menu item in the harness's record.
std::string menu_item_name(WebKitContextMenuItem* item) {
  if (webkit_context_menu_item_is_separator(item)) return "separator";
  switch (webkit_context_menu_item_get_stock_action(item)) {
    case WEBKIT_CONTEXT_MENU_ACTION_GO_BACK:
      return "back";
    case WEBKIT_CONTEXT_MENU_ACTION_GO_FORWARD:
      return "forward";
    case WEBKIT_CONTEXT_MENU_ACTION_STOP:
      return "stop";
    case WEBKIT_CONTEXT_MENU_ACTION_RELOAD:
      return "reload";
    case WEBKIT_CONTEXT_MENU_ACTION_CUT:
      return "cut";
    case WEBKIT_CONTEXT_MENU_ACTION_COPY:
      return "copy";
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE:
      return "paste";
    case WEBKIT_CONTEXT_MENU_ACTION_DELETE:
      return "delete";
    case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL:
      return "select-all";
    case WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK:
      return "open-link";
    case WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK_IN_NEW_WINDOW:
      return "open-link-in-new-window";
    case WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_LINK_TO_DISK:
      return "download-link";
    case WEBKIT_CONTEXT_MENU_ACTION_COPY_LINK_TO_CLIPBOARD:
      return "copy-link";
    case WEBKIT_CONTEXT_MENU_ACTION_OPEN_FRAME_IN_NEW_WINDOW:
      return "open-frame-in-new-window";
    case WEBKIT_CONTEXT_MENU_ACTION_CUSTOM:
      return "custom";
    default:
      return "action-" + std::to_string(static_cast<int>(webkit_context_menu_item_get_stock_action(item)));
  }
}

std::vector<std::string> menu_item_names(WebKitContextMenu* menu) {
  std::vector<std::string> names;
  for (GList* at = webkit_context_menu_get_items(menu); at != nullptr; at = at->next) {
    names.push_back(menu_item_name(WEBKIT_CONTEXT_MENU_ITEM(at->data)));
  }
  return names;
}

// Removes every item that is not kept (submenus with their items), then the
// separators left at either end or next to another.
void keep_editing_items(WebKitContextMenu* menu, bool on_link) {
  auto remove_where = [menu](auto&& drop) {
    std::vector<WebKitContextMenuItem*> dropped;
    bool previous_separator = true;  // a separator at the start goes
    for (GList* at = webkit_context_menu_get_items(menu); at != nullptr; at = at->next) {
      auto* item = WEBKIT_CONTEXT_MENU_ITEM(at->data);
      const bool separator = webkit_context_menu_item_is_separator(item) != FALSE;
      if (drop(item, separator, previous_separator)) {
        dropped.push_back(item);
        continue;
      }
      previous_separator = separator;
    }
    for (auto* item : dropped) webkit_context_menu_remove(menu, item);
  };
  remove_where([on_link](WebKitContextMenuItem* item, bool separator, bool) {
    return !separator && (webkit_context_menu_item_get_submenu(item) != nullptr ||
                          !menu_item_kept(webkit_context_menu_item_get_stock_action(item), on_link));
  });
  remove_where(
      [](WebKitContextMenuItem*, bool separator, bool previous_separator) { return separator && previous_separator; });
  if (GList* last = g_list_last(webkit_context_menu_get_items(menu));
      last != nullptr && webkit_context_menu_item_is_separator(WEBKIT_CONTEXT_MENU_ITEM(last->data))) {
    webkit_context_menu_remove(menu, WEBKIT_CONTEXT_MENU_ITEM(last->data));
  }
}

std::string json_list(const std::vector<std::string>& names) {
  json::Json list = json::Json::array();
  for (const auto& name : names) list.push_back(name);
  auto text = json::write_compact(list);
  return text ? *text : std::string("[]");
}

gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult* hit,
                         gpointer user_data) {
  const auto* shell = static_cast<const ShellRuntime*>(user_data);
  const bool on_link = webkit_hit_test_result_context_is_link(hit) != FALSE;
  const auto offered =
      shell->options.context_menu_log_for_testing.empty() ? std::vector<std::string>{} : menu_item_names(menu);
  keep_editing_items(menu, on_link);
  if (!shell->options.context_menu_log_for_testing.empty()) {
    std::ofstream log(shell->options.context_menu_log_for_testing, std::ios::app);
    log << R"({"link":)" << (on_link ? "true" : "false") << R"(,"offered":)" << json_list(offered) << R"(,"shown":)"
        << json_list(menu_item_names(menu)) << "}\n";
    return TRUE;
  }
  // Nothing left: no menu at all.
  return webkit_context_menu_get_n_items(menu) == 0 ? TRUE : FALSE;
}

// Every press, wheel turn, touch and focus on the web view, the message frame
// included (its sandbox runs no script, so the page cannot see input there),
// tells the page that the user is active; at most once a second.
constexpr gint64 kActivityIntervalUs = 1'000'000;
constexpr const char* kActivityScript = "window.dispatchEvent(new Event('larkspine-activity'));";

gboolean on_view_event(GtkWidget*, GdkEvent* event, gpointer user_data) {
  auto* shell = static_cast<ShellRuntime*>(user_data);
  switch (gdk_event_get_event_type(event)) {
    case GDK_BUTTON_PRESS:
    case GDK_KEY_PRESS:
    case GDK_SCROLL:
    case GDK_TOUCH_BEGIN:
    case GDK_FOCUS_CHANGE:
      break;
    default:
      return FALSE;
  }
  const gint64 now = g_get_monotonic_time();
  if (shell->activity_told_at != 0 && now - shell->activity_told_at < kActivityIntervalUs) return FALSE;
  shell->activity_told_at = now;
  webkit_web_view_evaluate_javascript(shell->view, kActivityScript, -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  return FALSE;
}

// The page's alert, confirm and prompt boxes, shown as the product's own
// dialogs: WebKit's default box is titled with the page's address. The page
// waits for the answer; the window stays responsive meanwhile.
struct ScriptDialogAnswer {
  WebKitScriptDialog* request = nullptr;
  GtkWidget* entry = nullptr;  // the prompt's text field, else null
};

void on_script_dialog_response(GtkDialog* dialog, gint response, gpointer user_data) {
  auto* answer = static_cast<ScriptDialogAnswer*>(user_data);
  const bool accepted = response == GTK_RESPONSE_OK;
  switch (webkit_script_dialog_get_dialog_type(answer->request)) {
    case WEBKIT_SCRIPT_DIALOG_CONFIRM:
    case WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM:
      webkit_script_dialog_confirm_set_confirmed(answer->request, accepted ? TRUE : FALSE);
      break;
    case WEBKIT_SCRIPT_DIALOG_PROMPT:
      // A cancelled prompt answers null, which WebKit gives for no text set.
      if (accepted) webkit_script_dialog_prompt_set_text(answer->request, gtk_entry_get_text(GTK_ENTRY(answer->entry)));
      break;
    case WEBKIT_SCRIPT_DIALOG_ALERT:
      break;
  }
  webkit_script_dialog_close(answer->request);
  webkit_script_dialog_unref(answer->request);
  delete answer;
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog* request, gpointer user_data) {
  const auto* shell = static_cast<const ShellRuntime*>(user_data);
  const WebKitScriptDialogType type = webkit_script_dialog_get_dialog_type(request);
  const bool asks = type != WEBKIT_SCRIPT_DIALOG_ALERT;
  GtkWidget* dialog = gtk_message_dialog_new(GTK_WINDOW(shell->window),
                                             static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                             asks ? GTK_MESSAGE_QUESTION : GTK_MESSAGE_INFO, GTK_BUTTONS_NONE, "%s",
                                             webkit_script_dialog_get_message(request));
  gtk_window_set_title(GTK_WINDOW(dialog), shell->app->context().identity.product_name.c_str());
  if (type == WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM) {
    gtk_dialog_add_button(GTK_DIALOG(dialog), "_Stay on Page", GTK_RESPONSE_CANCEL);
    gtk_dialog_add_button(GTK_DIALOG(dialog), "_Leave Page", GTK_RESPONSE_OK);
  } else {
    if (asks) gtk_dialog_add_button(GTK_DIALOG(dialog), "_Cancel", GTK_RESPONSE_CANCEL);
    gtk_dialog_add_button(GTK_DIALOG(dialog), "_OK", GTK_RESPONSE_OK);
  }
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
  auto* answer = new ScriptDialogAnswer{webkit_script_dialog_ref(request), nullptr};
  if (type == WEBKIT_SCRIPT_DIALOG_PROMPT) {
    answer->entry = gtk_entry_new();
    const char* default_text = webkit_script_dialog_prompt_get_default_text(request);
    gtk_entry_set_text(GTK_ENTRY(answer->entry), default_text != nullptr ? default_text : "");
    gtk_entry_set_activates_default(GTK_ENTRY(answer->entry), TRUE);
    gtk_box_pack_end(GTK_BOX(gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(dialog))), answer->entry, FALSE,
                     FALSE, 0);
  }
  g_signal_connect(dialog, "response", G_CALLBACK(on_script_dialog_response), answer);
  gtk_widget_show_all(dialog);
  return TRUE;
}

gboolean on_script_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                           gpointer user_data) {
  auto* shell = static_cast<ShellRuntime*>(user_data);
  auto responder = std::make_shared<ScriptReplyResponder>(*shell->app, shell->reply_pieces, reply);
  if (!jsc_value_is_string(message)) {
    responder->reject_text("invalid invocation: expected a JSON text");
    return TRUE;
  }
  char* text = jsc_value_to_string(message);
  if (text[0] == '+') {
    responder->next_piece(text);
    g_free(text);
    return TRUE;
  }
  auto invocation = parse_invocation(text);
  g_free(text);
  if (!invocation) {
    responder->reject_text(invocation.error());
    return TRUE;
  }
  invocation->responder = responder;
  dispatch_invocation(*shell, std::move(*invocation));
  return TRUE;
}

gboolean quit_when_idle(gpointer user_data) {
  auto* shell = static_cast<ShellRuntime*>(user_data);
  if (!shell->app->engine().main_sequence().idle()) return G_SOURCE_CONTINUE;
  gtk_main_quit();
  return G_SOURCE_REMOVE;
}

gboolean on_stdin(GIOChannel* channel, GIOCondition condition, gpointer user_data) {
  auto* shell = static_cast<ShellRuntime*>(user_data);
  if ((condition & (G_IO_IN | G_IO_PRI)) != 0) {
    gchar buffer[4096];
    gsize got = 0;
    GError* error = nullptr;
    const GIOStatus status = g_io_channel_read_chars(channel, buffer, sizeof(buffer), &got, &error);
    g_clear_error(&error);
    // Only the new bytes are searched for the end of a line: a line of many
    // megabytes arrives in thousands of reads.
    const std::size_t searched = shell->line_buffer.size();
    shell->line_buffer.append(buffer, got);
    for (auto nl = shell->line_buffer.find('\n', searched); nl != std::string::npos;
         nl = shell->line_buffer.find('\n')) {
      std::string line = shell->line_buffer.substr(0, nl);
      shell->line_buffer.erase(0, nl + 1);
      if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
      auto responder = std::make_shared<StdioResponder>(*shell->app);
      auto invocation = parse_invocation(line);
      if (!invocation) {
        responder->reject_text(invocation.error());
        continue;
      }
      invocation->responder = responder;
      dispatch_invocation(*shell, std::move(*invocation));
    }
    if (status != G_IO_STATUS_EOF) return G_SOURCE_CONTINUE;
  }
  // End of input ends the harness, once the main-thread commands still
  // waiting for their worker have answered.
  shell->stdin_channel = nullptr;
  if (quit_when_idle(shell) == G_SOURCE_CONTINUE) g_timeout_add(10, quit_when_idle, shell);
  return G_SOURCE_REMOVE;
}

// ---- the shell's own notice, in place of the page ----

// Drawn like the page (its dark background), so that a start that waits
// does not flash a light window before the page.
constexpr const char* kNoticeStyle =
    "#larkspine-notice { background-color: #12151b; }"
    "#larkspine-notice-text { color: #d8dce3; font-size: 15px; }";

// Most of the start takes a moment; what can keep it for long is the
// keyring (its answer, its unlock prompt, or the turn to create the database
// key that another start holds). A start still running after this delay
// says so in the window until the outcome is known.
constexpr guint kWaitingNoticeDelayMs = 1000;
constexpr const char* kWaitingForKeyringText = "Waiting for your keyring…";

void load_page(ShellRuntime& shell) {
  const std::string page = std::string(kAppOrigin) + "/" + shell.app->context().window.page;
  webkit_web_view_load_uri(shell.view, page.c_str());
}

void show_page(ShellRuntime& shell) {
  shell.notice = Notice::None;
  gtk_stack_set_visible_child_name(GTK_STACK(shell.stack), "page");
  gtk_widget_grab_focus(GTK_WIDGET(shell.view));
}

void show_notice(ShellRuntime& shell, Notice notice, const std::string& text) {
  shell.notice = notice;
  const bool reload = notice == Notice::PageGaveUp;
  gtk_label_set_text(GTK_LABEL(shell.notice_text), text.c_str());
  gtk_widget_set_visible(shell.notice_reload, reload ? TRUE : FALSE);
  gtk_stack_set_visible_child_name(GTK_STACK(shell.stack), "notice");
  if (reload) gtk_widget_grab_focus(shell.notice_reload);
  if (!shell.options.notice_log_for_testing.empty()) {
    json::Json line = json::Json::object();
    line["text"] = text;
    line["reload"] = reload;
    std::ofstream(shell.options.notice_log_for_testing, std::ios::app) << json::write_compact(line).value_or("{}")
                                                                        << "\n";
  }
}

void on_reload_clicked(GtkButton*, gpointer user_data) {
  auto* shell = static_cast<ShellRuntime*>(user_data);
  // A page asked for by the person starts a new count of quick ends.
  shell->page_ends.clear();
  log::info(kShellLogTarget, "page.reload_asked", {});
  if (shell->setup_done) {
    show_page(*shell);
  } else {
    show_notice(*shell, Notice::WaitingForSetup, kWaitingForKeyringText);
  }
  load_page(*shell);
}

GtkWidget* build_notice(ShellRuntime& shell) {
  GtkCssProvider* style = gtk_css_provider_new();
  gtk_css_provider_load_from_data(style, kNoticeStyle, -1, nullptr);
  gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(style),
                                            GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(style);

  GtkWidget* area = gtk_event_box_new();
  gtk_widget_set_name(area, "larkspine-notice");
  GtkWidget* column = gtk_box_new(GTK_ORIENTATION_VERTICAL, 16);
  gtk_widget_set_halign(column, GTK_ALIGN_CENTER);
  gtk_widget_set_valign(column, GTK_ALIGN_CENTER);
  shell.notice_text = gtk_label_new("");
  gtk_widget_set_name(shell.notice_text, "larkspine-notice-text");
  gtk_label_set_line_wrap(GTK_LABEL(shell.notice_text), TRUE);
  gtk_label_set_max_width_chars(GTK_LABEL(shell.notice_text), 60);
  gtk_label_set_justify(GTK_LABEL(shell.notice_text), GTK_JUSTIFY_CENTER);
  shell.notice_reload = gtk_button_new_with_mnemonic("_Reload");
  gtk_widget_set_halign(shell.notice_reload, GTK_ALIGN_CENTER);
  g_signal_connect(shell.notice_reload, "clicked", G_CALLBACK(on_reload_clicked), &shell);
  gtk_box_pack_start(GTK_BOX(column), shell.notice_text, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(column), shell.notice_reload, FALSE, FALSE, 0);
  gtk_container_add(GTK_CONTAINER(area), column);
  return area;
}

// ---- the page's web process ending ----

// A page whose process ends this many times within the span is not brought
// back again by itself: the window says so and offers to reload it.
constexpr std::size_t kPageEndsBeforeGivingUp = 3;
constexpr gint64 kPageEndSpanUs = 120'000'000;
constexpr const char* kPageGaveUpText = "The window stopped working several times in a row.";

// Takes the answer of a command the shell sends itself; a refusal is logged.
class QuietResponder final : public Responder {
 public:
  explicit QuietResponder(std::string command) : command_(std::move(command)) {}
  void resolve(std::string) override {}
  void reject_value(std::string json_text) override { failed(json_text); }
  void reject_text(std::string text) override { failed(text); }

 private:
  void failed(const std::string& error) {
    log::warn(kShellLogTarget, "shell.own_command_failed", {{"command", command_}, {"error", error.substr(0, 200)}});
  }
  std::string command_;
};

const char* termination_reason_name(WebKitWebProcessTerminationReason reason) {
  switch (reason) {
    case WEBKIT_WEB_PROCESS_CRASHED:
      return "crashed";
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT:
      return "exceeded_memory_limit";
    case WEBKIT_WEB_PROCESS_TERMINATED_BY_API:
      return "terminated_by_api";
  }
  return "unknown";
}

// The page is gone with everything it held, and the window would answer
// nothing: a new page is loaded, as at a start, so the app lock closes
// first (in the main-thread order, after any command of the old page) and
// the new page finds it locked when it is armed.
void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer user_data) {
  auto* shell = static_cast<ShellRuntime*>(user_data);
  if (shell->window == nullptr) return;
  log::warn(kShellLogTarget, "page.process_ended", {{"reason", termination_reason_name(reason)}});
  if (shell->setup_done) {
    route_invocation(*shell->app, *shell->plugins, *shell->handler,
                     Invocation{"applock_lock", json::Json::object(), std::make_shared<QuietResponder>("applock_lock")});
  }
  const gint64 now = g_get_monotonic_time();
  shell->page_ends.push_back(now);
  while (now - shell->page_ends.front() > kPageEndSpanUs) shell->page_ends.pop_front();
  if (shell->page_ends.size() >= kPageEndsBeforeGivingUp) {
    log::error(kShellLogTarget, "page.reload_given_up", {{"ends", std::to_string(shell->page_ends.size())}});
    show_notice(*shell, Notice::PageGaveUp, kPageGaveUpText);
    return;
  }
  load_page(*shell);
}

WebKitWebView* on_automation_create_web_view(WebKitAutomationSession*, gpointer user_data) {
  return static_cast<ShellRuntime*>(user_data)->view;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer user_data) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, "Quillpost");
  webkit_application_info_set_version(info, 0, 3, 0);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_web_view), user_data);
}

void build_window(ShellRuntime& shell) {
  const AppContext& ctx = shell.app->context();
  shell.web_context = webkit_web_context_new_ephemeral();
  webkit_web_context_register_uri_scheme(shell.web_context, std::string(kAssetScheme).c_str(), serve_asset, &shell,
                                         nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(shell.web_context);
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kAssetScheme).c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(kAssetScheme).c_str());
  if (shell.options.automation_for_testing) {
    webkit_web_context_set_automation_allowed(shell.web_context, TRUE);
    g_signal_connect(shell.web_context, "automation-started", G_CALLBACK(on_automation_started), &shell);
  }

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  WebKitUserScript* page_script = webkit_user_script_new(kPageBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                         WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, page_script);
  webkit_user_script_unref(page_script);
  WebKitUserScript* world_script =
      webkit_user_script_new_for_world(kWorldBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kBridgeWorld, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, world_script);
  webkit_user_script_unref(world_script);
  g_signal_connect(content, (std::string("script-message-with-reply-received::") + kMessageHandler).c_str(),
                   G_CALLBACK(on_script_message), &shell);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kMessageHandler, kBridgeWorld);

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, FALSE);

  shell.view = WEBKIT_WEB_VIEW(g_object_new(
      WEBKIT_TYPE_WEB_VIEW, "web-context", shell.web_context, "user-content-manager", content, "settings", settings,
      "is-controlled-by-automation", shell.options.automation_for_testing ? TRUE : FALSE, nullptr));
  g_object_unref(settings);
  g_object_unref(content);
  g_signal_connect(shell.view, "decide-policy", G_CALLBACK(decide_policy), &shell);
  g_signal_connect(shell.view, "context-menu", G_CALLBACK(on_context_menu), &shell);
  g_signal_connect(shell.view, "event", G_CALLBACK(on_view_event), &shell);
  g_signal_connect(shell.view, "script-dialog", G_CALLBACK(on_script_dialog), &shell);
  g_signal_connect(shell.view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                     if (event == WEBKIT_LOAD_STARTED) static_cast<ShellRuntime*>(data)->reply_pieces->clear();
                   }),
                   &shell);
  g_signal_connect(shell.view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), &shell);

  shell.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_widget_set_name(shell.window, ctx.window.label.c_str());
  gtk_window_set_title(GTK_WINDOW(shell.window), ctx.window.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(shell.window), ctx.window.width, ctx.window.height);
  GdkGeometry geometry{};
  geometry.min_width = ctx.window.min_width;
  geometry.min_height = ctx.window.min_height;
  gtk_window_set_geometry_hints(GTK_WINDOW(shell.window), nullptr, &geometry, GDK_HINT_MIN_SIZE);
  gtk_window_set_position(GTK_WINDOW(shell.window), GTK_WIN_POS_CENTER);
  shell.stack = gtk_stack_new();
  gtk_stack_add_named(GTK_STACK(shell.stack), GTK_WIDGET(shell.view), "page");
  gtk_stack_add_named(GTK_STACK(shell.stack), build_notice(shell), "notice");
  gtk_container_add(GTK_CONTAINER(shell.window), shell.stack);
  g_signal_connect(shell.window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     static_cast<ShellRuntime*>(data)->window = nullptr;
                     gtk_main_quit();
                   }),
                   &shell);
  gtk_widget_show_all(shell.window);
  gtk_widget_hide(shell.notice_reload);
  gtk_stack_set_visible_child_name(GTK_STACK(shell.stack), "page");
}

// A person who started the app from the desktop never sees standard error:
// the reason it cannot start is shown in a dialog, and the app exits once it
// is closed.
void show_startup_failure(ShellRuntime& shell, const std::string& message) {
  if (shell.options.startup_dialog_hidden_for_testing) {
    std::fprintf(stderr, "startup dialog: %s\n", message.c_str());
    std::fflush(stderr);
    return;
  }
  GtkWidget* dialog =
      gtk_message_dialog_new(shell.window != nullptr ? GTK_WINDOW(shell.window) : nullptr, GTK_DIALOG_MODAL,
                             GTK_MESSAGE_ERROR, GTK_BUTTONS_CLOSE, "%s", message.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), shell.app->context().window.title.c_str());
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
  (void)gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
}

gboolean show_waiting_notice(gpointer user_data) {
  auto* shell = static_cast<ShellRuntime*>(user_data);
  shell->waiting_notice_timer = 0;
  if (shell->window != nullptr && !shell->setup_done && shell->notice == Notice::None) {
    log::info(kShellLogTarget, "setup.waiting_shown", {});
    show_notice(*shell, Notice::WaitingForSetup, kWaitingForKeyringText);
  }
  return G_SOURCE_REMOVE;
}

void listen_on_stdin(ShellRuntime& shell) {
  shell.stdin_channel = g_io_channel_unix_new(0);
  g_io_channel_set_encoding(shell.stdin_channel, nullptr, nullptr);
  g_io_channel_set_flags(shell.stdin_channel, G_IO_FLAG_NONBLOCK, nullptr);
  g_io_add_watch(shell.stdin_channel, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), on_stdin, &shell);
  g_io_channel_unref(shell.stdin_channel);
}

// On the main thread, once the start-up hook has returned: a failure ends
// the program with its text; success lets the held invocations through, in
// the order they came.
void setup_finished(ShellRuntime& shell, const std::expected<void, StartupFailure>& setup) {
  if (shell.setup_worker.joinable()) shell.setup_worker.join();
  if (shell.waiting_notice_timer != 0) {
    g_source_remove(shell.waiting_notice_timer);
    shell.waiting_notice_timer = 0;
  }
  if (!setup) {
    std::string text = "Failed to setup app: error encountered during setup hook: " + setup.error().text + "\n";
    std::fputs(text.c_str(), stderr);
    std::fflush(stderr);
    show_notice(shell, Notice::StartFailed, setup.error().message);
    show_startup_failure(shell, setup.error().message);
    std::_Exit(101);
  }
  shell.setup_done = true;
  if (shell.notice == Notice::WaitingForSetup) show_page(shell);
  std::vector<Invocation> held = std::move(shell.held);
  shell.held.clear();
  for (auto& invocation : held) route_invocation(*shell.app, *shell.plugins, *shell.handler, std::move(invocation));
  if (shell.options.stdio_for_testing) listen_on_stdin(shell);
}

gboolean start_app(gpointer user_data) {
  auto* shell = static_cast<ShellRuntime*>(user_data);
  build_window(*shell);
  for (const auto& plugin : *shell->plugins) plugin->attach(*shell->app, shell->window);
  load_page(*shell);

  if (!*shell->setup) {
    setup_finished(*shell, {});
    return G_SOURCE_REMOVE;
  }
  // The hook runs on a worker while the main loop paints the window and
  // serves the page; its outcome comes back to the main loop.
  shell->waiting_notice_timer = g_timeout_add(kWaitingNoticeDelayMs, show_waiting_notice, shell);
  shell->setup_worker = std::thread([shell] {
    auto setup = (*shell->setup)(*shell->app);
    shell->setup_returned.store(true);
    shell->app->run_on_main([shell, setup = std::move(setup)] {
      if (shell->window != nullptr) setup_finished(*shell, setup);
    });
  });
  return G_SOURCE_REMOVE;
}

}  // namespace

void route_invocation(AppHandle& app, const std::vector<std::unique_ptr<Plugin>>& plugins, const InvokeHandler& handler,
                      Invocation invocation) {
  const auto dot = invocation.command.find('.');
  if (dot != std::string::npos) {
    const std::string_view prefix = std::string_view(invocation.command).substr(0, dot);
    if (app.context().allows_shell_command(invocation.command)) {
      for (const auto& plugin : plugins) {
        if (plugin->name() != prefix) continue;
        if (plugin->handle(app, invocation.command, invocation.args, invocation.responder)) return;
      }
    } else {
      invocation.responder->reject_text(invocation.command + " not allowed");
      return;
    }
  } else if (handler) {
    auto responder = invocation.responder;
    const std::string name = invocation.command;
    if (handler(app, std::move(invocation))) return;
    responder->reject_text(commands::command_not_found_text(name));
    return;
  }
  invocation.responder->reject_text(commands::command_not_found_text(invocation.command));
}

ShellBuilder::ShellBuilder() = default;

ShellBuilder& ShellBuilder::plugin(std::unique_ptr<Plugin> plugin) {
  plugins_.push_back(std::move(plugin));
  return *this;
}
ShellBuilder& ShellBuilder::setup(SetupHook hook) {
  setup_ = std::move(hook);
  return *this;
}
ShellBuilder& ShellBuilder::invoke_handler(InvokeHandler handler) {
  handler_ = std::move(handler);
  return *this;
}
ShellBuilder& ShellBuilder::options(ShellOptions options) {
  options_ = options;
  return *this;
}
ShellBuilder& ShellBuilder::data_dir_for_testing(std::string dir) {
  data_dir_for_testing_ = std::move(dir);
  return *this;
}

std::expected<void, std::string> ShellBuilder::run(AppContext context) {
  if (!gtk_init_check(nullptr, nullptr)) return std::unexpected(std::string("cannot open the display"));
  const std::optional<std::filesystem::path> data_dir =
      data_dir_for_testing_.empty() ? std::nullopt : std::optional<std::filesystem::path>(data_dir_for_testing_);
  // A second launch raises the first window and ends here.
  const auto instance = SingleInstance::claim(unique_application_id(context.identity.identifier, data_dir));
  if (!instance.primary()) return {};
  AppHandle app(std::move(context));
  if (!data_dir_for_testing_.empty()) app.set_data_dir_for_testing(data_dir_for_testing_);

  ShellRuntime shell;
  shell.app = &app;
  shell.plugins = &plugins_;
  shell.handler = &handler_;
  shell.setup = &setup_;
  shell.options = options_;
  g_idle_add(start_app, &shell);
  gtk_main();
  if (shell.setup_worker.joinable()) {
    // The window was closed while the start still waited (on the keyring):
    // nothing has been handled yet, and the wait may be long. A start that
    // had returned meanwhile is let finish.
    if (!shell.setup_returned.load()) std::_Exit(0);
    shell.setup_worker.join();
  }
  app.engine().runtime().shutdown();
  if (shell.web_context != nullptr) g_object_unref(shell.web_context);
  return {};
}

}  // namespace larkspine::mail::desktop
