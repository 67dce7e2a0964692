#include <openssl/crypto.h>

#include <csignal>
#include <cstdio>
#include <exception>

#include "fail.h"
#include "log.h"
#include "run.h"

int main(int argc, char** argv) {
  // A terminate request and a closed standard output must end the installer even
  // when the host launched it with those signals ignored; hang-up and interrupt
  // keep what they were given.
  std::signal(SIGTERM, SIG_DFL);
  std::signal(SIGPIPE, SIG_DFL);
  // With SIGCHLD ignored the system would collect the trial itself, and its id could
  // name another process by the time the trial is killed.
  std::signal(SIGCHLD, SIG_DFL);
  // libcrypto would otherwise read a configuration file named by OPENSSL_CONF or the
  // build machine's directory, which can load provider modules (code run inside the
  // installer) or leave no provider that verifies Ed25519. The installer needs none.
  if (OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr) != 1) {
    std::fprintf(stderr, "panic: cannot initialise libcrypto\n");
    return 2;
  }

  vorn::Run run;
  const char* message = nullptr;
  std::string text;
  try {
    vorn::start(&run, argc, argv);
  } catch (const vorn::Panic& p) {
    text = p.Message;
    message = text.c_str();
  } catch (const std::exception& e) {
    text = e.what();
    message = text.c_str();
  }
  vorn::cleanup(run);  // before the message, so the host never sees a stage still there
  if (message == nullptr) return 0;
  std::fprintf(stderr, "panic: %s\nvorn-install: failed while %s\n", message, run.Step);
  for (const std::string& n : vorn::notes()) std::fprintf(stderr, "vorn-install: %s\n", n.c_str());
  return 2;
}
