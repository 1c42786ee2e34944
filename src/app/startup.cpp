#include "app/startup.hpp"

#include "chat/chat_store.hpp"
#include "download/downloads.hpp"
#include "engine/engine_state.hpp"
#include "engine/variants.hpp"
#include "models/model_jobs.hpp"
#include "base/folders.hpp"
#include "app/ping.hpp"
#include "base/settings.hpp"

namespace velmor {

void start_core() {
  // Before any file is touched, so no download worker can ever run without its finish steps.
  register_engine_finish_steps();
  register_model_finish_steps();
  // Chats, settings and the API key live here: a folder left readable by others is closed first.
  make_private_folder(data_dir());
  init_settings();
}

void claim_core() {
  // What the application kept when it was killed: the list and the search read chat files alone.
  fold_side_files_at_start();
  restore_downloads();
}

void core_setup() { start_version_ping(); }

void stop_core() {
  engine_stop();
  // A save asked for before the window closed may still be moving its file into place.
  finish_chat_writes();
}

}  // namespace velmor
