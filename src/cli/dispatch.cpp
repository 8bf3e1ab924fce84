#include "cli/dispatch.h"

#include <exception>
#include <ostream>

#include "base/version.h"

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

const std::string_view kExampleConfig =
    "# tessik-backup. Kopieer naar /etc/tessik-backup/config.yml.\n"
    "listen: 0.0.0.0:8080\n"
    "# Waar Tessik deze server bereikt (meldingen, archieflijst, rollback).\n"
    "public_url: http://backup.lan:8080\n"
    "data_dir: /var/lib/tessik-backup\n"
    "# Zo vaak wordt de hele kopie gecomprimeerd opgeslagen. Standaard dagelijks.\n"
    "archive_interval: 24h\n"
    "# Archieven ouder dan dit gaan weg (0 = nooit op leeftijd). Het nieuwste blijft.\n"
    "retention_days: 30\n"
    "# Minder vrije ruimte dan dit: het oudste archief gaat weg.\n"
    "min_free_mb: 1024\n"
    "# Downloadsnelheid van Tessik in KiB/s, zodat Tessik er geen last van heeft.\n"
    "rate_limit_kib: 1024\n"
    "# Ook zonder melding zo vaak alles nalopen.\n"
    "full_sync_interval: 1h\n"
    "# Minimale tijd tussen twee syncs na meldingen.\n"
    "min_sync_interval: 10s\n";

int usage(std::ostream& err) {
  err << kUsage << std::flush;
  return 2;
}

namespace {

// The exit status once out has been flushed: text that did not reach
// standard output (a full disk, a closed descriptor) is a failure, not a
// success.
int Flushed(std::ostream& out, std::ostream& err) {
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
    return Flushed(out, err);
  }
  if (name == "example-config") {
    out << kExampleConfig;
    return Flushed(out, err);
  }
  auto it = handlers.find(name);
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
    out << std::flush;
    err << "tessik-backup: " << r.error().Message() << '\n' << std::flush;
    return 1;
  }
  return Flushed(out, err);
}

}  // namespace tb::cli
