/*
 * Builds at most one PocketSphinx decoder per SphinxModel and lends it to one holder at a time.
 * acquire loads first, then waits until the lease is free or the caller gives up. A Lease's
 * destructor calls release, which frees the lease and wakes every waiter. preload runs the same
 * load on a detached thread, so a later acquire blocks in call_once until that load is done.
 */
#include "platform/linux/speech/sphinx_model.h"

#include <thread>

#include <pocketsphinx.h>
#include <sphinxbase/err.h>
#include <pthread.h>
#include <unistd.h>

namespace qln::platform::linux_backend::sphinx {

void nameDecoderThread() { pthread_setname_np(pthread_self(), "qln.sphinx"); }

SphinxModel::SphinxModel(ModelPaths paths) : paths_(std::move(paths)) {}

SphinxModel& SphinxModel::shared() {
  static auto* model = new SphinxModel(debianEnUs());
  return *model;
}

bool SphinxModel::installed() const { return modelInstalled(paths_); }

void SphinxModel::preload() {
  std::call_once(preload_, [this] {
    std::thread([this] {
      nameDecoderThread();
      load();
    }).detach();
  });
}

bool SphinxModel::load() {
  std::call_once(once_, [this] {
    if (!installed()) {
      loadError_ = "the en-US model is not installed";
      return;
    }
    // The library would log to standard error, which belongs to the core.
    err_set_logfp(nullptr);
    cmd_ln_t* config = cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", paths_.acoustic.c_str(), "-lm",
                                   paths_.language.c_str(), "-dict", paths_.dictionary.c_str(), "-logfn",
                                   "/dev/null", static_cast<char*>(nullptr));
    if (!config) {
      loadError_ = "the decoder configuration was refused";
      return;
    }
    // Counted before ps_init, so a load that fails still counts as one read.
    loads_.fetch_add(1);
    decoder_ = ps_init(config);
    // The decoder keeps its own reference to the configuration.
    cmd_ln_free_r(config);
    if (!decoder_) loadError_ = "the en-US model could not be loaded";
  });
  // call_once has been consumed by now, so after a failure every later call returns false without
  // retrying.
  return decoder_ != nullptr;
}

std::string SphinxModel::loadError() const {
  // Written once inside call_once, before load() returns to anyone.
  return loadError_;
}

std::optional<SphinxModel::Lease> SphinxModel::acquire(const std::atomic<bool>& giveUp) {
  if (!load()) return std::nullopt;
  std::unique_lock<std::mutex> lock(leaseMutex_);
  // Setting giveUp does not wake this wait by itself; wakeWaiters must follow.
  leaseFree_.wait(lock, [&] { return !leased_ || giveUp.load(); });
  // Giving up wins even when the lease has just become free.
  if (giveUp.load()) return std::nullopt;
  leased_ = true;
  return Lease(this, decoder_);
}

void SphinxModel::wakeWaiters() {
  // Taking the mutex first keeps a waiter from missing the wake-up between its predicate check and
  // its wait.
  std::lock_guard<std::mutex> lock(leaseMutex_);
  leaseFree_.notify_all();
}

void SphinxModel::release() {
  {
    std::lock_guard<std::mutex> lock(leaseMutex_);
    leased_ = false;
  }
  leaseFree_.notify_all();
}

SphinxModel::Lease::~Lease() {
  // A moved-from lease has a null model_, so each lease is released only once.
  if (model_) model_->release();
}

}  // namespace qln::platform::linux_backend::sphinx
