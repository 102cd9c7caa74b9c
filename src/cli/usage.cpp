#include "cli/usage.h"

#include "cli/flags.h"
#include "cli/options.h"
#include "platform/paths.h"

namespace dz::cli {

namespace {

constexpr std::string_view kExampleList = "https://www.spamhaus.org/drop/drop.txt";
constexpr std::string_view kExampleRblZone = "zen.spamhaus.org";

}  // namespace

std::string OptionListing() { return flags::Listing(OptionDefinitions()); }

void customUsage(std::string_view program, std::ostream& err) {
  err << "Brimta PCAP Sniffer reputation checker version " << DZ_VERSION << "\n"
      << "This tool is a part of Brimta Appliance ( " << kMakerAddress << " )\n"
      << "It can be used in standalone mode or with Brimta Core and it's Web console\n"
      << "Data is stored in " << paths::SourcesDir() << " directory\n"
      << "For more information, refer to Brimta wiki on\n"
      << kCommandLineDocAddress << "\n\n"
      << "Usage: " << program << " [flags]\n"
      << "Flags:\n"
      << OptionListing() << "\nAdditional Information:\n"
      << "\nNote that this process can use an HTTP proxy as standalone mode.\n"
         "HTTP Proxy is only supported with the Brimta core systems\n"
      << "  Some more details about the usage of this program.\n\n\n"
      << "\n\nTo add flat file source retrieved by HTTP:\n"
      << program << " -add-source " << kExampleList << "\n"
      << "  The process will download the source periodically an refresh content.\n\n"
      << "\n\nTo add an RBL service that matches 127.0.0.2 as denid address:\n"
      << program << " -add-source rbl://" << kExampleRblZone << "/127.0.0.2"
      << "\n\nCheck an IP address:\n"
      << program << " -test-ip 5.42.199.0\n"
      << program << " -trace -test-ip 5.42.199.0\n";
  err.flush();
}

}  // namespace dz::cli
