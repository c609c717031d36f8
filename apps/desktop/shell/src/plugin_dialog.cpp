// Native open and save panels (GtkFileChooserNative). Answers null when
// cancelled, a path, or (with `multiple`) a list of paths. Every path answered
// is recorded in the engine's local-file grants: the open panel's may be
// attached, the save panel's written.

#include "larkspine/mail/desktop/shell.hpp"

#include <gtk/gtk.h>

#include <expected>
#include <fstream>
#include <iterator>
#include <string>

namespace larkspine::mail::desktop {

namespace {

// Carries one request from handle() to on_response(), as the panel answers long after handle() has
// returned. on_response() frees it. The grants pointer isn't owned, so the engine must outlive an
// open panel.
struct PendingDialog {
  GtkFileChooserNative* dialog = nullptr;
  std::shared_ptr<Responder> responder;
  LocalFileGrants* grants = nullptr;
  bool save = false;
  bool multiple = false;
};

// The panel's options: an object under `options`, which the page always sends.
std::expected<json::Json, std::string> dialog_options(std::string_view command, const json::Json& args) {
  if (!args.is_object() || !args.contains("options")) {
    return std::unexpected("invalid args `options` for command `" + std::string(command) + "`: command " +
                           std::string(command) + " missing required key options");
  }
  // A null or a list under `options` is refused too, so the code after this can rely on an object.
  if (!args["options"].is_object()) {
    return std::unexpected("invalid args `options` for command `" + std::string(command) +
                           "`: " + json::invalid_type(args["options"], "an object"));
  }
  return args["options"];
}

// Records what a panel answered: a path, or a list of paths.
void grant_answer(LocalFileGrants& grants, bool save, const json::Json& answer) {
  const auto grant = [&](const json::Json& path) {
    // The null of a cancelled panel ends here and grants nothing; non-string list entries are
    // passed over in the same way.
    if (!path.is_string()) return;
    if (save) {
      grants.grant_write(path.get<std::string>());
    } else {
      grants.grant_read(path.get<std::string>());
    }
  };
  if (answer.is_array()) {
    for (const auto& path : answer) grant(path);
  } else {
    grant(answer);
  }
}

// A missing key and a value of the wrong type both read as empty text, so callers have one case to
// handle instead of an error.
std::string option_text(const json::Json& options, const char* key) {
  if (!options.is_object() || !options.contains(key) || !options[key].is_string()) return {};
  return options[key].get<std::string>();
}

// Only a real JSON true counts; 1 or "true" reads as false.
bool option_bool(const json::Json& options, const char* key) {
  return options.is_object() && options.contains(key) && options[key].is_boolean() && options[key].get<bool>();
}

// Malformed filters are skipped one by one rather than failing the request, so the panel still
// opens with those that are usable.
void add_filters(GtkFileChooser* chooser, const json::Json& options) {
  if (!options.is_object() || !options.contains("filters") || !options["filters"].is_array()) return;
  for (const auto& entry : options["filters"]) {
    if (!entry.is_object() || !entry.contains("extensions") || !entry["extensions"].is_array()) continue;
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, option_text(entry, "name").c_str());
    for (const auto& ext : entry["extensions"]) {
      // Extensions are given without the dot: "pdf" becomes the pattern "*.pdf".
      if (ext.is_string()) gtk_file_filter_add_pattern(filter, ("*." + ext.get<std::string>()).c_str());
    }
    // The chooser takes ownership of the filter, so it isn't released here.
    gtk_file_chooser_add_filter(chooser, filter);
  }
}

// Runs on the GTK main loop when the user closes the panel. The answer stays null unless the
// response is ACCEPT, so cancelling and closing the window look the same to the page.
void on_response(GtkNativeDialog* native, gint response, gpointer data) {
  auto* pending = static_cast<PendingDialog*>(data);
  json::Json answer = nullptr;
  if (response == GTK_RESPONSE_ACCEPT) {
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(native);
    if (pending->multiple) {
      // With `multiple` the answer is a list even for a single file, so the page can rely on its
      // shape.
      answer = json::Json::array();
      GSList* files = gtk_file_chooser_get_filenames(chooser);
      for (GSList* it = files; it != nullptr; it = it->next) {
        answer.push_back(std::string(static_cast<char*>(it->data)));
      }
      // GTK hands over both the list and its strings; the entries were copied above, so both are
      // freed here.
      g_slist_free_full(files, g_free);
    } else if (char* path = gtk_file_chooser_get_filename(chooser)) {
      answer = std::string(path);
      g_free(path);
    }
  }
  // File names on Linux are plain bytes and need not be valid text, so writing the JSON can fail.
  // It is tried before anything is granted, so a path the page can't receive gets no grant.
  auto text = json::write_compact(answer);
  if (text) {
    // The grant must come before the answer, or the page could use the path before it is allowed.
    grant_answer(*pending->grants, pending->save, answer);
    pending->responder->resolve(*text);
  } else {
    pending->responder->reject_text("the chosen path is not valid text");
  }
  // gtk_file_chooser_native_new() gave this code its own reference; dropping it ends the panel.
  // `pending` goes last because it holds the pointer, and nothing may use it afterwards.
  g_object_unref(pending->dialog);
  delete pending;
}

// Shows the real panels. handle() sets one up and returns at once, and on_response() later settles
// the responder, so the main loop is never blocked while the user chooses.
class DialogPlugin final : public Plugin {
 public:
  std::string_view name() const override { return "dialog"; }
  void attach(AppHandle&, void* window) override { parent_ = static_cast<GtkWidget*>(window); }

  bool handle(AppHandle& app, std::string_view command, const json::Json& args,
              std::shared_ptr<Responder> responder) override {
    // False, with the responder untouched, means the command isn't one of this plugin's; once a
    // command is accepted, the result is true even when its arguments are refused.
    const bool save = command == "dialog.save";
    if (!save && command != "dialog.open") return false;
    auto given = dialog_options(command, args);
    if (!given) {
      responder->reject_text(given.error());
      return true;
    }
    const json::Json& options = *given;
    const bool directory = option_bool(options, "directory");
    // Saving takes precedence: `directory` has no effect on dialog.save.
    const GtkFileChooserAction action = save        ? GTK_FILE_CHOOSER_ACTION_SAVE
                                        : directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                    : GTK_FILE_CHOOSER_ACTION_OPEN;
    std::string title = option_text(options, "title");
    if (title.empty()) title = save ? "Save" : "Open";

    auto* pending = new PendingDialog;
    pending->responder = std::move(responder);
    pending->grants = &app.engine().local_files();
    pending->save = save;
    // `multiple` is dropped for saving because GTK doesn't allow multiple selection in save mode.
    pending->multiple = !save && option_bool(options, "multiple");
    pending->dialog = gtk_file_chooser_native_new(title.c_str(), parent_ != nullptr ? GTK_WINDOW(parent_) : nullptr,
                                                  action, nullptr, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(pending->dialog);
    gtk_file_chooser_set_select_multiple(chooser, pending->multiple);
    if (save) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    const std::string default_path = option_text(options, "defaultPath");
    if (!default_path.empty()) {
      // A bare "letter.txt" only fills in the name and leaves the folder to GTK.
      // "/home/me/letter.txt" is split into the folder "/home/me" and the name "letter.txt".
      if (save && default_path.find('/') == std::string::npos) {
        gtk_file_chooser_set_current_name(chooser, default_path.c_str());
      } else if (save) {
        gchar* dir = g_path_get_dirname(default_path.c_str());
        gchar* base = g_path_get_basename(default_path.c_str());
        gtk_file_chooser_set_current_folder(chooser, dir);
        gtk_file_chooser_set_current_name(chooser, base);
        g_free(dir);
        g_free(base);
      } else {
        // When opening, the default path is taken whole as the folder to start in.
        gtk_file_chooser_set_current_folder(chooser, default_path.c_str());
      }
    }
    add_filters(chooser, options);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(pending->dialog), TRUE);
    // From here on the signal handler owns `pending`. It must be connected before the panel is
    // shown, or a response could be lost and the page left waiting.
    g_signal_connect(pending->dialog, "response", G_CALLBACK(on_response), pending);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(pending->dialog));
    return true;
  }

 private:
  GtkWidget* parent_ = nullptr;
};

// Answers from a file instead of a panel: a native panel cannot be driven under a
// test display. Reached only through the test harness's options.
class DialogPluginForTesting final : public Plugin {
 public:
  // `dir` is where requests are written and the prepared answer is read.
  explicit DialogPluginForTesting(std::filesystem::path dir) : dir_(std::move(dir)) {}
  std::string_view name() const override { return "dialog"; }

  bool handle(AppHandle& app, std::string_view command, const json::Json& args,
              std::shared_ptr<Responder> responder) override {
    if (command != "dialog.save" && command != "dialog.open") return false;
    auto options = dialog_options(command, args);
    if (!options) {
      responder->reject_text(options.error());
      return true;
    }
    json::Json request = json::Json::object();
    request["command"] = std::string(command);
    request["options"] = *options;
    // One request per line is appended, so a test can check the order and options of all calls. It
    // is written before the answer is read, so it is there even when that answer is bad.
    if (auto line = json::write_compact(request)) {
      std::ofstream(dir_ / "dialog-requests.jsonl", std::ios::app) << *line << '\n';
    }
    std::ifstream in(dir_ / "dialog-answer.json", std::ios::binary);
    // A missing or empty answer file stands for a cancelled panel.
    const std::string text = in ? std::string(std::istreambuf_iterator<char>(in), {}) : "null";
    // What the panel would have answered counts as picked, as with the real one.
    auto answer = json::parse_strict(text.empty() ? "null" : text);
    if (!answer) {
      responder->reject_text("the test's dialog answer is not JSON: " + answer.error());
      return true;
    }
    grant_answer(app.engine().local_files(), command == "dialog.save", *answer);
    // The file's own text is passed on rather than written anew, so the page gets exactly what the
    // test prepared.
    responder->resolve(text.empty() ? "null" : text);
    return true;
  }

 private:
  std::filesystem::path dir_;
};

}  // namespace

std::unique_ptr<Plugin> new_dialog_plugin() { return std::make_unique<DialogPlugin>(); }

std::unique_ptr<Plugin> new_dialog_plugin_for_testing(std::filesystem::path dir) {
  return std::make_unique<DialogPluginForTesting>(std::move(dir));
}

}  // namespace larkspine::mail::desktop
