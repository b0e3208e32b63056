// Mails and indexes for timing statusReceiver (bench/receiver_bench.py runs it):
//
//   receiver_bench mails MAILDIR --machines M --days D [--attachment-kb K]
//                        [--start UNIX] [--threads N]
//   receiver_bench seed DB --machines M --days D [--start UNIX]
//
// "mails" writes M machines x D days of real transmissions into the Maildir
// (new/), made as the client makes them: a generated machine-log folder packed
// by the client's archive writer, encoded by its container encoder, the info
// block by its writer and the mail by the transports' message builder. The
// attachment of each mail is about K KiB (spread from half to one and a half
// times that), mostly compressed log text with some binary data.
//
// "seed" writes the same number of accepted transmissions straight into an
// index (a SQLite file or postgresql://...), rows shaped as ingest writes
// them, for timing the questions on a fleet too large to mail in a benchmark.
#include "archive/ArchiveWriter.h"
#include "archive/EzipContainer.h"
#include "platform/MailDate.h"
#include "receiver/store/Index.h"
#include "receiver/ingest/Ingest.h"
#include "receiver/store/Store.h"
#include "transmission/AttachmentName.h"
#include "transmission/InfoBlock.h"
#include "transports/MachineAccountTransport.h"
#include "transports/MailMessage.h"

#include <Poco/Exception.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr std::int64_t kDefaultStart = 1796083200; // 2026-12-01T00:00:00Z
const char* kCtpTypes[] = {"CTP 800 II", "CTP 1200", "CTP 1600 XL", "Violet 450"};

struct Random {
    std::uint64_t State;
    std::uint64_t Next() {
        State ^= State << 13;
        State ^= State >> 7;
        State ^= State << 17;
        return State;
    }
    int Below(int n) { return static_cast<int>(Next() % static_cast<std::uint64_t>(n)); }
};

int Usage() {
    std::fprintf(stderr, "usage: receiver_bench mails MAILDIR --machines M --days D [--attachment-kb K]\n"
                         "                            [--start UNIX] [--threads N]\n"
                         "       receiver_bench seed DB --machines M --days D [--start UNIX]\n");
    return 2;
}

struct Args {
    std::string Target;
    int Machines = 0;
    int Days = 0;
    int AttachmentKb = 1024;
    std::int64_t Start = kDefaultStart;
    unsigned Threads = 0;
};

bool Parse(int argc, char** argv, Args& args) {
    if (argc < 3)
        return false;
    args.Target = argv[2];
    for (int i = 3; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        const long long value = std::strtoll(argv[i + 1], nullptr, 10);
        if (option == "--machines")
            args.Machines = static_cast<int>(value);
        else if (option == "--days")
            args.Days = static_cast<int>(value);
        else if (option == "--attachment-kb")
            args.AttachmentKb = static_cast<int>(value);
        else if (option == "--start")
            args.Start = value;
        else if (option == "--threads")
            args.Threads = static_cast<unsigned>(value);
        else
            return false;
    }
    return args.Machines > 0 && args.Days > 0 && args.AttachmentKb > 0;
}

InfoBlockValues MachineInfo(int machine) {
    char serial[32], disk[32], remote[32];
    std::snprintf(serial, sizeof serial, "SN-%06d", machine);
    std::snprintf(disk, sizeof disk, "WD-WCC%08d", machine * 7919 % 100000000);
    std::snprintf(remote, sizeof remote, "%d", 100000000 + machine * 37);
    InfoBlockValues v;
    v[InfoKey::Customer] = "Druckerei " + std::to_string(machine / 5) + " GmbH";
    v[InfoKey::Location] = "Werk " + std::to_string(machine % 3 + 1);
    v[InfoKey::LineName] = "Line " + std::to_string(machine % 5 + 1);
    v[InfoKey::LineSerial] = serial;
    v[InfoKey::CtpType] = kCtpTypes[machine % 4];
    v[InfoKey::TeamviewerId] = remote;
    v[InfoKey::ContactName] = "Service Contact " + std::to_string(machine / 5);
    v[InfoKey::ContactPhone] = "+49 30 " + std::to_string(1000000 + machine);
    v[InfoKey::ContactEmail] = "service" + std::to_string(machine / 5) + "@druckerei.example";
    v[InfoKey::ClientVersion] = "1.0.0.1";
    v[InfoKey::DiskSerial] = disk;
    return v;
}

// As the client writes it, in a zone an hour east of UTC.
std::string MailDate(std::int64_t t) { return platform::MailDateText(t, 60); }

void WriteFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out)
        throw std::runtime_error("cannot write " + path);
}

// A day's log folder of one machine: job and plate logs (text that
// compresses about 6:1), a settings file and a binary status dump
// (incompressible), together about `packedBytes` once packed.
void MakeLogFolder(const std::string& folder, std::size_t packedBytes, std::int64_t day, Random& random) {
    fs::remove_all(folder);
    fs::create_directories(folder + "/Logs/Jobs");
    fs::create_directories(folder + "/Status");
    const std::size_t binary = packedBytes * 2 / 5;
    const std::size_t text = (packedBytes - binary) * 6;
    std::string log;
    log.reserve(text + 256);
    char line[256];
    std::int64_t t = day;
    int job = random.Below(90000) + 10000;
    while (log.size() < text) {
        t += random.Below(40) + 1;
        const int n = std::snprintf(line, sizeof line,
                                    "%lld.%03d [JOB %d] plate %d exposed: %dx%d mm, %d dpi, %d.%d s, laser %d.%02d W, "
                                    "drum %d rpm, status %s\r\n",
                                    static_cast<long long>(t), random.Below(1000), job, random.Below(8) + 1,
                                    500 + random.Below(800), 400 + random.Below(700), random.Below(2) ? 2400 : 1200,
                                    60 + random.Below(90), random.Below(10), random.Below(3) + 1, random.Below(100),
                                    800 + random.Below(400), random.Below(50) ? "OK" : "WARN punch offset");
        log.append(line, static_cast<std::size_t>(n));
        if (random.Below(12) == 0)
            ++job;
    }
    const std::size_t half = log.size() / 2;
    WriteFile(folder + "/Logs/Jobs/jobs.log", log.substr(0, half));
    WriteFile(folder + "/Logs/plates.log", log.substr(half));
    WriteFile(folder + "/Logs/settings.ini", "[Device]\r\nResolution=2400\r\nPunch=On\r\n");
    std::string dump(binary, '\0');
    for (std::size_t i = 0; i + 8 <= dump.size(); i += 8) {
        const std::uint64_t r = random.Next();
        std::memcpy(&dump[i], &r, 8);
    }
    WriteFile(folder + "/Status/status.bin", dump);
}

int Mails(const Args& args) {
    const std::string maildir = args.Target;
    for (const char* sub : {"/new", "/cur", "/tmp"})
        fs::create_directories(maildir + sub);
    const std::string work = maildir + "/tmp/bench-work-" + std::to_string(::getpid());
    fs::create_directories(work);
    Random random{0x9E3779B97F4A7C15ULL};
    std::uint64_t mailBytes = 0, attachmentBytes = 0;
    int count = 0;
    const auto started = std::chrono::steady_clock::now();
    for (int day = 0; day < args.Days; ++day) {
        for (int machine = 0; machine < args.Machines; ++machine) {
            const InfoBlockValues info = MachineInfo(machine);
            const std::int64_t sent = args.Start + day * 86400LL + (machine * 37LL) % 86400;
            const std::size_t packed = static_cast<std::size_t>(args.AttachmentKb) * 1024 / 2 +
                                       static_cast<std::size_t>(random.Below(args.AttachmentKb + 1)) * 1024;
            MakeLogFolder(work + "/data", packed, sent, random);
            const std::string zip = work + "/line.zip";
            const std::string ezip = work + "/" + AttachmentFileName(info[InfoKey::Customer], info[InfoKey::LineName]);
            ArchiveWriter writer(args.Threads);
            writer.ArchiveCreate(zip);
            writer.ArchiveAddFolder(work + "/data/", work + "/data/", "*", true);
            std::string error;
            if (!writer.ArchiveClose(&error))
                throw std::runtime_error(error);
            if (EncodeEzipFile(zip, ezip, &error) != 0)
                throw std::runtime_error(error);
            TMailMessage message;
            message.From = TMailAddress{"CTP status", MachineAccountSender};
            message.To = {TMailAddress{"", "status@maker.example"}};
            message.Subject = info[InfoKey::LineName];
            message.Date = MailDate(sent);
            message.BodyText = WriteInfoBlock(info);
            message.AttachmentPath = ezip;
            std::string wire;
            if (!BuildMailMessage(message, wire, error))
                throw std::runtime_error(error);
            // As the local mail system delivers: the arrival a few seconds after sending.
            const std::string name = std::to_string(sent + 3) + ".M" + std::to_string(count) + "P" +
                                     std::to_string(::getpid()) + ".bench";
            WriteFile(maildir + "/tmp/" + name, wire);
            fs::rename(maildir + "/tmp/" + name, maildir + "/new/" + name);
            mailBytes += wire.size();
            attachmentBytes += fs::file_size(ezip);
            fs::remove(ezip);
            ++count;
        }
    }
    fs::remove_all(work);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::printf("{\"mails\": %d, \"mail_bytes\": %llu, \"attachment_bytes\": %llu, \"seconds\": %.2f}\n", count,
                static_cast<unsigned long long>(mailBytes), static_cast<unsigned long long>(attachmentBytes),
                seconds);
    return 0;
}

std::string Quote(const std::string& text) {
    std::string out = "'";
    for (char c : text)
        out += c == '\'' ? std::string("''") : std::string(1, c);
    return out + "'";
}

// Rows as ingest writes them (through the index's own SQL functions: the
// digests as bytes, the Message-ID's key, the stored path as its folder and
// the rest) and in the order it writes them: day by day, the fleet's mails
// of a day to a statement.
int Seed(const Args& args) {
    std::unique_ptr<Index> index = Index::Open(args.Target);
    Poco::Data::Session& s = index->Session();
    const auto started = std::chrono::steady_clock::now();
    const std::string source = "'maildir:/var/mail/status/Maildir'";
    const std::string domain = std::string(MachineAccountSender).substr(std::string(MachineAccountSender).find('@') + 1);
    s.begin();
    s << "INSERT INTO sources (name) VALUES (" + source + ") ON CONFLICT DO NOTHING", Poco::Data::Keywords::now;
    Poco::Int64 sourceId = 0;
    s << "SELECT id FROM sources WHERE name = " + source, Poco::Data::Keywords::into(sourceId),
        Poco::Data::Keywords::now;
    struct Machine {
        InfoBlockValues Info;
        Poco::Int64 Id = 0, InfoId = 0, FolderId = 0;
        std::int64_t First = 0;
    };
    std::vector<Machine> machines(static_cast<std::size_t>(args.Machines));
    for (int machine = 0; machine < args.Machines; ++machine) {
        Machine& m = machines[static_cast<std::size_t>(machine)];
        m.Info = MachineInfo(machine);
        const InfoBlockValues& info = m.Info;
        const std::string customer = Quote(info[InfoKey::Customer]);
        s << "INSERT INTO customers (name) VALUES (" + customer + ") ON CONFLICT DO NOTHING", Poco::Data::Keywords::now;
        s << "INSERT INTO lines (customer_id, name) SELECT id, " + Quote(info[InfoKey::LineName]) +
                 " FROM customers WHERE name = " + customer + " ON CONFLICT DO NOTHING",
            Poco::Data::Keywords::now;
        m.First = args.Start + (machine * 37LL) % 86400 + 3;
        const std::int64_t last = m.First + (args.Days - 1) * 86400LL;
        s << "INSERT INTO machines (serial, customer_id, line_id, ctp_type, client_version, disk_serial,"
             " teamviewer_id, first_seen, last_seen, last_size, accepted) SELECT " +
                 Quote(info[InfoKey::LineSerial]) + ", c.id, l.id, " + Quote(info[InfoKey::CtpType]) + ", " +
                 Quote(info[InfoKey::ClientVersion]) + ", " + Quote(info[InfoKey::DiskSerial]) + ", " +
                 Quote(info[InfoKey::TeamviewerId]) + ", " + std::to_string(m.First) + ", " + std::to_string(last) +
                 ", 1048576, " + std::to_string(args.Days) +
                 " FROM customers c JOIN lines l ON l.customer_id = c.id WHERE c.name = " + customer +
                 " AND l.name = " + Quote(info[InfoKey::LineName]),
            Poco::Data::Keywords::now;
        s << "SELECT id FROM machines WHERE serial = " + Quote(info[InfoKey::LineSerial]),
            Poco::Data::Keywords::into(m.Id), Poco::Data::Keywords::now;
        const std::string json = Quote(InfoJson(info));
        s << "INSERT INTO info_blocks (digest, info) VALUES (sr_sha256(" + json + "), " + json +
                 ") ON CONFLICT DO NOTHING",
            Poco::Data::Keywords::now;
        s << "SELECT id FROM info_blocks WHERE digest = sr_sha256(" + json + ")", Poco::Data::Keywords::into(m.InfoId),
            Poco::Data::Keywords::now;
        const std::string folder = Quote(SafePathPart(info[InfoKey::Customer]) + "/" + info[InfoKey::LineSerial]);
        s << "INSERT INTO folders (path) VALUES (" + folder + ") ON CONFLICT DO NOTHING", Poco::Data::Keywords::now;
        s << "SELECT id FROM folders WHERE path = " + folder, Poco::Data::Keywords::into(m.FolderId),
            Poco::Data::Keywords::now;
    }
    s.commit();
    for (int day = 0; day < args.Days; ++day) {
        std::string insert =
            "INSERT INTO transmissions (received, recorded, uidvalidity, uid, raw_size, zip_size, machine_id,"
            " message_key, source_id, info_id, folder_id, entries, raw_sha256, zip_sha256, status, serial, mail_date,"
            " mail_offset, mail_zone, source_key, message_id, stored_name, reason, detail) VALUES ";
        for (int machine = 0; machine < args.Machines; ++machine) {
            const Machine& m = machines[static_cast<std::size_t>(machine)];
            const std::string& serial = m.Info[InfoKey::LineSerial];
            const std::int64_t received = m.First + day * 86400LL;
            const std::string key = std::to_string(received) + ".M" + std::to_string(machine) + "P4711.bench";
            const std::string raw = Sha256Hex(key), zipSha = Sha256Hex(key + "zip");
            // As the client writes it: 32 random hex digits at the sender's domain.
            const std::string messageId = Quote("<" + Sha256Hex(key + "id").substr(0, 32) + "@" + domain + ">");
            insert += std::string(machine ? ", " : "") + "(" + std::to_string(received) + ", " +
                      std::to_string(received + 1) + ", 0, 0, 1398101, 1048576, " + std::to_string(m.Id) +
                      ", sr_key(" + messageId + "), " + std::to_string(sourceId) + ", " + std::to_string(m.InfoId) +
                      ", " + std::to_string(m.FolderId) + ", 9, sr_unhex('" + raw + "'), sr_unhex('" + zipSha +
                      // The Date (sent 3 s before the arrival) and the archive's
                      // usual name are told by the row, as Record keeps them.
                      "'), 'accepted', '', '', -3, 60, " + Quote(key) + ", " + messageId + ", '', '', '')";
        }
        // A day a statement, each on a connection of its own: PostgreSQL's
        // server process kept what every statement of its connection needed
        // (a year of the fleet on one took more memory than the machine has).
        Index::Open(args.Target)->Session() << insert, Poco::Data::Keywords::now;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::printf("{\"machines\": %d, \"transmissions\": %lld, \"seconds\": %.2f}\n", args.Machines,
                static_cast<long long>(args.Machines) * args.Days, seconds);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    Args args;
    if (argc < 2 || !Parse(argc, argv, args))
        return Usage();
    const std::string command = argv[1];
    try {
        if (command == "mails")
            return Mails(args);
        if (command == "seed")
            return Seed(args);
    } catch (const Poco::Exception& e) {
        std::fprintf(stderr, "receiver_bench: %s\n", e.displayText().c_str());
        return 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "receiver_bench: %s\n", e.what());
        return 1;
    }
    return Usage();
}
