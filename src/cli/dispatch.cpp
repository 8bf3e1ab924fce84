/*
 * Turns a command line into one handler call and an exit status. The names version and
 * example-config are answered before the table is searched, so a handler registered under either
 * is not reached. A handler's failure, returned or thrown as a std::exception, becomes an error in
 * a Result; its payload then decides between a bare exit status and a printed message with status
 * 1. Success goes through flushed, which can still turn it into a 1.
 */
#include "cli/dispatch.h"

#include <exception>
#include <ostream>
#include <string>

#include "base/version.h"
#include "config/config.h"

namespace tb::cli {

const std::string_view kUsage =
    "tessik-backup\n"
    "\n"
    "  tessik-backup serve   [--config /etc/tessik-backup/config.yml]\n"
    "  tessik-backup connect [--config \u2026] --url https://git.example.org [--key tbkp_\u2026] "
    "[--on-conflict wipe|restore]\n"
    "  tessik-backup status  [--config \u2026]\n"
    "  tessik-backup list    [--config \u2026]\n"
    "  tessik-backup archive [--config \u2026]     nu een archief maken\n"
    "  tessik-backup sync    [--config \u2026]     nu synchroniseren\n"
    "  tessik-backup prune   [--config \u2026]     bewaarregels nu toepassen\n"
    "  tessik-backup config  [--config \u2026]     instellingen tonen\n"
    "  tessik-backup set     [--config \u2026] sleutel=waarde \u2026   instellingen wijzigen\n"
    "  tessik-backup delete  [--config \u2026] ARCHIEF\n"
    "  tessik-backup rollback [--config \u2026] ARCHIEF   (vraagt om de naam over te typen)\n"
    "  tessik-backup disconnect [--config \u2026]\n"
    "  tessik-backup actions [--config \u2026]     alle API-acties\n"
    "  tessik-backup token   [--config \u2026]     het beheertoken voor de webinterface\n"
    "  tessik-backup example-config\n"
    "  tessik-backup version\n"
    "\n"
    "De key kan ook uit TESSIK_BACKUP_KEY komen (dan staat hij niet in de proceslijst).\n";

const std::string_view kExampleConfig = config::ExampleConfig();

// The payload is what counts: Dispatch finds the ExitStatus and leaves the message unprinted.
// ExitWith(0) is still an error to the handler's caller, yet the program ends with 0.
Error ExitWith(int code) {
  return Error::WithPayload("afgesloten met status " + std::to_string(code), ExitStatus{code});
}

int usage(std::ostream& err) {
  err << kUsage << std::flush;
  return 2;
}

namespace {

// The exit status once out has been flushed: text that did not reach
// standard output (a full disk, a closed descriptor) is a failure, not a
// success.
int flushed(std::ostream& out, std::ostream& err) {
  // Flush before testing: a buffered write may fail only here, and the stream also remembers
  // earlier failures.
  out << std::flush;
  if (out) return 0;
  err << "tessik-backup: kan niet naar de standaarduitvoer schrijven\n" << std::flush;
  return 1;
}

}  // namespace

int Dispatch(std::span<const std::string> args, std::istream& in, std::ostream& out,
             std::ostream& err, const HandlerTable& handlers) {
  if (args.empty()) return usage(err);
  const std::string& name = args.front();
  std::span<const std::string> rest = args.subspan(1);
  if (name == "version" || name == "--version") {
    out << ProgramVersion << '\n';
    return flushed(out, err);
  }
  if (name == "example-config") {
    out << kExampleConfig;
    return flushed(out, err);
  }
  auto it = handlers.find(name);
  // An entry holding an empty function counts as unknown, since calling it would throw
  // std::bad_function_call.
  if (it == handlers.end() || !it->second) return usage(err);
  Result<void> r = [&]() -> Result<void> {
    // A throwing handler still ends in the one error form.
    try {
      return it->second(rest, in, out, err);
    } catch (const std::exception& e) {
      return Fail(std::string(e.what()));
    }
  }();
  if (!r) {
    // Output goes out before the error line, so the two keep their order on a shared terminal.
    out << std::flush;
    if (const ExitStatus* x = r.error().As<ExitStatus>()) {
      err << std::flush;
      return x->code;
    }
    err << "tessik-backup: " << r.error().Message() << '\n' << std::flush;
    return 1;
  }
  return flushed(out, err);
}

}  // namespace tb::cli
