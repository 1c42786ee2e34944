// File dialogs for the page: `plugin:dialog|open` (one file, several files or a folder) and
// `plugin:dialog|save`. They run without blocking the loop and answer when the user closes them; a cancelled
// dialog answers null.
#include <cctype>
#include <filesystem>
#include <optional>
#include <vector>

#include "base/ascii.hpp"
#include "base/folders.hpp"
#include "base/record.hpp"
#include "base/test_overrides.hpp"
#include "shell/shell_state.hpp"
#include "shell/test_hooks.hpp"

namespace velmor {

// A file-type filter as read from the page's `filters` argument: a label and the extensions it
// admits.
struct DialogFilter {
  static constexpr const char* record_name = "DialogFilter";
  std::string name;
  std::vector<std::string> extensions;
};

// Maps the JSON keys "name" and "extensions" to the fields for the record reader behind args.get;
// both are passed Req.
template <class V> void describe(DialogFilter& f, V& v) {
  v("name", f.name, Req);
  v("extensions", f.extensions, Req);
}

namespace {

struct DialogOptions {
  bool save = false;
  bool multiple = false;
  bool directory = false;
  std::optional<std::string> default_path;
  std::optional<std::string> title;
  std::vector<DialogFilter> filters;
};

// Each key is optional, and a missing one keeps its default; the first key of the wrong type ends
// the read with that error, which run_dialog answers as a failure. A save dialog never reads
// "multiple" or "directory", so both stay false for it.
std::expected<DialogOptions, std::string> read_options(const Args& args, bool save) {
  DialogOptions o;
  o.save = save;
  if (!save) {
    auto multiple = args.get<std::optional<bool>>("multiple");
    if (!multiple) return std::unexpected(multiple.error());
    auto directory = args.get<std::optional<bool>>("directory");
    if (!directory) return std::unexpected(directory.error());
    o.multiple = multiple->value_or(false);
    o.directory = directory->value_or(false);
  }
  auto default_path = args.get<std::optional<std::string>>("defaultPath");
  if (!default_path) return std::unexpected(default_path.error());
  auto title = args.get<std::optional<std::string>>("title");
  if (!title) return std::unexpected(title.error());
  auto filters = args.get<std::optional<std::vector<DialogFilter>>>("filters");
  if (!filters) return std::unexpected(filters.error());
  o.default_path = *default_path;
  o.title = *title;
  // Absent filters leave the list empty, and the dialog then adds no filter.
  if (*filters) o.filters = std::move(**filters);
  return o;
}

// "gguf" -> "*.[gG][gG][uU][fF]": extensions match whatever their letter case on disk.
std::string extension_pattern(const std::string& extension) {
  // A lone "*" admits every file.
  if (extension == "*") return "*";
  std::string pattern = "*.";
  for (unsigned char c : extension) {
    // Only characters whose lower and upper forms differ become bracket pairs; "tar.gz" gives
    // "*.[tT][aA][rR].[gG][zZ]".
    if (ascii_lower(static_cast<char>(c)) != ascii_upper(static_cast<char>(c))) {
      pattern += '[';
      pattern += ascii_lower(static_cast<char>(c));
      pattern += ascii_upper(static_cast<char>(c));
      pattern += ']';
    } else if (c == '[' || c == ']' || c == '*' || c == '?' || c == '\\') {
      pattern += '\\';
      pattern += static_cast<char>(c);
    } else {
      pattern += static_cast<char>(c);
    }
  }
  return pattern;
}

// Lives on the heap from show_dialog until on_response deletes it; it carries `multiple` because
// the options do not outlive show_dialog.
struct DialogRequest {
  Answer answer;
  bool multiple = false;
};

// Any response other than accept, closing included, leaves result null, and the answer is still a
// success carrying "null". A multiple-choice dialog answers an array even for one file.
void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  auto* request = static_cast<DialogRequest*>(data);
  Json result = nullptr;
  if (response == GTK_RESPONSE_ACCEPT) {
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    if (request->multiple) {
      result = Json::array();
      GSList* names = gtk_file_chooser_get_filenames(chooser);
      for (GSList* n = names; n; n = n->next) result.push_back(path_text(static_cast<const char*>(n->data)));
      g_slist_free_full(names, g_free);
    } else if (char* name = gtk_file_chooser_get_filename(chooser)) {
      result = path_text(name);
      g_free(name);
    }
  }
  request->answer(true, to_compact(result));
  // The request and the dialog's reference from gtk_file_chooser_native_new are released only
  // here, after the answer.
  delete request;
  g_object_unref(dialog);
}

// Save: an existing parent folder opens with the file name prefilled, otherwise the whole text
// becomes the name. Open: a folder opens, an existing file is preselected, else an existing parent
// folder opens, else nothing is set. Filesystem errors land in ec and count as false.
void apply_default_path(GtkFileChooser* chooser, const DialogOptions& o) {
  if (!o.default_path || o.default_path->empty()) return;
  std::error_code ec;
  fs::path path = *o.default_path;
  if (o.save) {
    if (path.has_parent_path() && fs::is_directory(path.parent_path(), ec)) {
      gtk_file_chooser_set_current_folder(chooser, path.parent_path().c_str());
      gtk_file_chooser_set_current_name(chooser, path.filename().c_str());
    } else {
      gtk_file_chooser_set_current_name(chooser, o.default_path->c_str());
    }
  } else if (fs::is_directory(path, ec)) {
    gtk_file_chooser_set_current_folder(chooser, path.c_str());
  } else if (fs::exists(path, ec)) {
    gtk_file_chooser_set_filename(chooser, path.c_str());
  } else if (path.has_parent_path() && fs::is_directory(path.parent_path(), ec)) {
    gtk_file_chooser_set_current_folder(chooser, path.parent_path().c_str());
  }
}

void show_dialog(const DialogOptions& o, Answer answer) {
  // Save wins over directory, so a save dialog ignores `directory`.
  GtkFileChooserAction action = o.save        ? GTK_FILE_CHOOSER_ACTION_SAVE
                                : o.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                              : GTK_FILE_CHOOSER_ACTION_OPEN;
  const char* title = o.title ? o.title->c_str() : nullptr;
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(title, SHELL.window, action, nullptr, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  // Local-only keeps choices to local files, which gtk_file_chooser_get_filename in on_response
  // reports as paths.
  gtk_file_chooser_set_local_only(chooser, TRUE);
  if (o.save) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  else gtk_file_chooser_set_select_multiple(chooser, o.multiple);
  for (const DialogFilter& f : o.filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.name.c_str());
    for (const std::string& ext : f.extensions) gtk_file_filter_add_pattern(filter, extension_pattern(ext).c_str());
    gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
  }
  apply_default_path(chooser, o);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  auto* request = new DialogRequest{std::move(answer), o.multiple};
  g_signal_connect(dialog, "response", G_CALLBACK(on_response), request);
  // Showing returns at once; the answer comes later from on_response.
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

// Options are checked before any scripted answer, so scripted runs still refuse malformed
// arguments; a scripted answer is logged with its command and arguments and returned without
// showing a dialog.
void run_dialog(const Args& args, Answer answer, bool save) {
  auto options = read_options(args, save);
  if (!options) return answer(false, options.error());
  if (auto scripted = next_scripted_dialog_answer()) {
    append_test_record(test_overrides().dialog_log, Json{{"cmd", args.command}, {"args", args.json}});
    return answer(true, to_compact(*scripted));
  }
  show_dialog(*options, std::move(answer));
}

}  // namespace

// Both commands are stored only when granted, since register_plugin_command skips the others.
void register_dialog_commands(const HostingConfig& config) {
  register_plugin_command(config, "plugin:dialog|open",
                          [](const Args& args, Answer answer) { run_dialog(args, std::move(answer), false); });
  register_plugin_command(config, "plugin:dialog|save",
                          [](const Args& args, Answer answer) { run_dialog(args, std::move(answer), true); });
}

}  // namespace velmor
