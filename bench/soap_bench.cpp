// soap_bench [drivers] [properties]
// soap_bench --once [drivers] [properties]
// soap_bench --tiny [MiB] [piece]
//
// Builds a GetServerDriversFullInfo answer (default 10,000 drivers with 6
// properties each) and reports:
//  - time of reading it into the typed objects (parse in place + objects),
//    against pugixml's bare parse of the same bytes: the two run in turns, and
//    the median of the ratios of each pair is given with their range;
//  - peak heap memory of the read against the document's size;
//  - time to build the contract registry at start-up, for the rows in the tree
//    and for a synthetic contract of the full size (730 classes, 1500 members,
//    191 arrays, 90 enumerations, 602 operations).
// With --once: one bare parse and one read, nothing else, for counting
// instructions under callgrind (bench/soap_instructions.sh): under valgrind
// the counts of the two are dumped apart ("bare" and "read").
// With --tiny: an answer of the given size (default 128 MiB, the transport's
// bound) made only of tiny elements in the result array ("t<x/>" repeated, or
// the piece given, e.g. "<a:LDriverFullInfo/>"); reports how the read ends,
// its time and its peak heap.
#include "DAdevovoService.h"
#include "SoapCodec.h"

#include <pugixml.hpp>

#include <malloc.h>
#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#else
#define CALLGRIND_ZERO_STATS
#define CALLGRIND_DUMP_STATS_AT(name)
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

// ---------------------------------------------------------------- heap accounting

namespace {
std::atomic<long long> g_current{0};
std::atomic<long long> g_peak{0};

void Account(long long delta) {
    long long now = g_current.fetch_add(delta) + delta;
    long long peak = g_peak.load();
    while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
    }
}

void* Alloc(std::size_t n) {
    void* p = std::malloc(n ? n : 1);
    if (!p) throw std::bad_alloc();
    Account(static_cast<long long>(malloc_usable_size(p)));
    return p;
}

void Free(void* p) {
    if (!p) return;
    Account(-static_cast<long long>(malloc_usable_size(p)));
    std::free(p);
}

void* PugiAlloc(std::size_t n) {
    void* p = std::malloc(n);
    if (p) Account(static_cast<long long>(malloc_usable_size(p)));
    return p;
}
} // namespace

void* operator new(std::size_t n) { return Alloc(n); }
void* operator new[](std::size_t n) { return Alloc(n); }
void operator delete(void* p) noexcept { Free(p); }
void operator delete[](void* p) noexcept { Free(p); }
void operator delete(void* p, std::size_t) noexcept { Free(p); }
void operator delete[](void* p, std::size_t) noexcept { Free(p); }
void* operator new(std::size_t n, std::align_val_t a) {
    void* p = std::aligned_alloc(static_cast<std::size_t>(a), (n + static_cast<std::size_t>(a) - 1) / static_cast<std::size_t>(a) * static_cast<std::size_t>(a));
    if (!p) throw std::bad_alloc();
    Account(static_cast<long long>(malloc_usable_size(p)));
    return p;
}
void operator delete(void* p, std::align_val_t) noexcept { Free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { Free(p); }

using namespace kv::soap;
using namespace kv::soapclient;
using Clock = std::chrono::steady_clock;

namespace {

const std::string kEntity = "http://schemas.datacontract.org/2004/07/Quellbrandtex.Korvesta.DAL.Entities.Entity";

std::string Guid(unsigned a, unsigned b) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%08x-%04x-4%03x-8000-%012x", a, b & 0xffff, b & 0xfff, a * 7919u + b);
    return buf;
}

std::string BuildAnswer(int drivers, int properties) {
    static const char* names[] = {"IpAddress", "HardwareName", "BusAddress", "FingerIpAddress", "EnbleBiometrics", "Port"};
    std::string x;
    x.reserve(static_cast<std::size_t>(drivers) * (900 + 200 * properties));
    x += "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body><GetServerDriversFullInfoResponse "
         "xmlns=\"http://korvesta.example/access\"><GetServerDriversFullInfoResult xmlns:a=\"" + kEntity +
         "\" xmlns:i=\"http://www.w3.org/2001/XMLSchema-instance\">";
    for (int d = 0; d < drivers; ++d) {
        x += "<a:LDriverFullInfo><a:DeviceServerId>" + Guid(1, 0) + "</a:DeviceServerId>";
        x += "<a:DriverType>Quellbrandtex.Korvesta.Driver.Acs.CanControllerDriver, Korvesta.Driver.Acs, Version=1.0.0.0, "
             "Culture=neutral, PublicKeyToken=null</a:DriverType>";
        x += "<a:FilterTagIds xmlns:b=\"http://schemas.microsoft.com/2003/10/Serialization/Arrays\"/>";
        x += "<a:Id>" + Guid(2, static_cast<unsigned>(d)) + "</a:Id><a:IsActive>true</a:IsActive>"
             "<a:IsUnknownID>false</a:IsUnknownID>";
        x += "<a:Name>Контроллер " + std::to_string(d) + "</a:Name>";
        x += "<a:ParentId>" + Guid(3, static_cast<unsigned>(d / 16)) + "</a:ParentId>";
        x += "<a:ParentPropertyName i:nil=\"true\"/><a:Properties>";
        for (int p = 0; p < properties; ++p) {
            x += "<a:LResourcePropertyValue><a:LastUpdated>2026-12-15T10:02:27.1234567+03:00</a:LastUpdated>"
                 "<a:PropertyName>";
            x += names[p % 6];
            x += "</a:PropertyName><a:Value>10.0." + std::to_string(d % 250) + "." + std::to_string(p) +
                 "</a:Value></a:LResourcePropertyValue>";
        }
        x += "</a:Properties><a:State>OK</a:State><a:States/></a:LDriverFullInfo>";
    }
    x += "</GetServerDriversFullInfoResult></GetServerDriversFullInfoResponse></s:Body></s:Envelope>";
    return x;
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// A synthetic contract of the full size, loaded the way the real rows are.
double FullSizeRegistryBuild() {
    std::vector<std::string> store;
    store.reserve(20000);
    auto keep = [&](std::string s) { store.push_back(std::move(s)); return store.back().c_str(); };
    std::vector<TypeRow> rows;
    std::vector<OperationRow> ops;
    const int kNamespaces = 59;
    int members = 0, cls = 0;
    for (int n = 0; n < kNamespaces; ++n) {
        rows.push_back(NamespaceRow(keep("clr:Bench.Namespace" + std::to_string(n))));
        for (int k = 0; k < 7 && cls < 363; ++k, ++cls) {
            std::string x = "Type" + std::to_string(cls);
            rows.push_back(TypeClassRow(keep(x + "2"), keep(x)));
            for (int m = 0; m < 4 && members < 1500; ++m, ++members)
                rows.push_back(MemberRow(keep("Member" + std::to_string(m)), m == 3 ? keep("ArrayOf" + x) : "TXSString",
                                         kOptional | kNillable, m == 0 ? R"([ExtName="Name"])" : ""));
            rows.push_back(ElementClassRow(keep(x), keep(x + "2")));
            rows.push_back(ArrayRow(keep("ArrayOf" + x), keep(x + "2"), keep(x)));
        }
        rows.push_back(EnumRow(keep("Enum" + std::to_string(n))));
        for (int v = 0; v < 8; ++v) rows.push_back(ValueRow(keep("Value" + std::to_string(v))));
    }
    ops.push_back(InterfaceRow("IBench", "urn:bench", 602));
    ops.push_back(ActionRow(1, 602, "urn:bench/IBench/{op}"));
    for (int o = 1; o <= 602; ++o) {
        ops.push_back(OperationRowOf(o, keep("Operation" + std::to_string(o)), keep("ArrayOfType" + std::to_string(o % 363))));
        ops.push_back(ParamRow("id", "TXSString"));
        ops.push_back(ParamRow("count", "Integer"));
    }
    auto t0 = Clock::now();
    TypeRegistry types;
    InvocationRegistry inv;
    LoadReport report;
    LoadOperationRows(inv, ops, {}, report);
    LoadTypeRows(types, rows, {}, report);
    auto p1 = types.Resolve();
    auto p2 = inv.Resolve(types);
    double ms = Ms(Clock::now() - t0);
    std::printf("  synthetic contract: %d class registrations, %d members, %d arrays, %d enumerations, %d operations, "
                "%zu problems\n",
                report.counts.classRegistrations(), report.counts.members, report.counts.arrays,
                report.counts.enumerations, report.counts.totalOperations(), p1.size() + p2.size());
    return ms;
}

// A GetServerDriversFullInfo answer whose result holds `bytes` of `piece` repeated.
std::string TinyAnswer(std::size_t bytes, const std::string& piece) {
    const std::string head = "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body>"
                             "<GetServerDriversFullInfoResponse xmlns=\"http://korvesta.example/access\">"
                             "<GetServerDriversFullInfoResult xmlns:a=\"" + kEntity + "\">";
    const std::string tail = "</GetServerDriversFullInfoResult></GetServerDriversFullInfoResponse></s:Body></s:Envelope>";
    std::string x;
    x.reserve(bytes + head.size() + tail.size());
    x += head;
    while (x.size() + piece.size() <= bytes) x += piece;
    x += tail;
    return x;
}

int TinyElements(std::size_t mib, const std::string& piece) {
    RegisterServiceContract();
    const OperationInfo& op = ServiceContract().operations.Get("IDAdevovoService", "GetServerDriversFullInfo");
    std::string answer = TinyAnswer(mib * 1048576, piece);
    const std::size_t docBytes = answer.size();
    std::printf("answer of tiny elements %s: %.1f MiB\n", piece.c_str(), docBytes / 1048576.0);
    long long base = g_current.load();
    g_peak.store(base);
    std::string outcome;
    auto t0 = Clock::now();
    {
        Arena arena;
        std::size_t size = 0;
        char* data = arena.Adopt(std::move(answer), size);
        try {
            Slot r = ReadResponse(ServiceContract().types, op, arena, data, size, 200, "text/xml");
            outcome = "read, " + std::to_string(TArray<LDriverFullInfo2>(r).size()) + " drivers";
        } catch (const std::exception& e) {
            outcome = std::string("refused: ") + e.what();
        }
    }
    double ms = Ms(Clock::now() - t0);
    long long peakExtra = g_peak.load() - base; // the answer itself is in base
    std::printf("  outcome:                               %s\n", outcome.c_str());
    std::printf("  time:                                  %8.1f ms\n", ms);
    std::printf("  peak heap beyond the document:         %8.1f MiB = %.2f x document\n", peakExtra / 1048576.0,
                static_cast<double>(peakExtra) / docBytes);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    const bool tiny = argc > 1 && std::string(argv[1]) == "--tiny";
    const bool once = argc > 1 && std::string(argv[1]) == "--once";
    if (once) {
        --argc;
        ++argv;
    }
    int drivers = !tiny && argc > 1 ? std::atoi(argv[1]) : 10000;
    int properties = argc > 2 ? std::atoi(argv[2]) : 6;
    pugi::set_memory_management_functions(PugiAlloc, Free);
    // Keep freed memory in the process: otherwise every run pays the kernel's
    // page faults for fresh pages, which swamps the parsing work being compared.
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
    mallopt(M_TOP_PAD, 64 << 20);
    mallopt(M_MMAP_THRESHOLD, 1 << 30);
    if (tiny)
        return TinyElements(argc > 2 ? static_cast<std::size_t>(std::atoi(argv[2])) : 128, argc > 3 ? argv[3] : "t<x/>");

    auto t0 = Clock::now();
    RegisterServiceContract();
    double regMs = Ms(Clock::now() - t0);

    const std::string answer = BuildAnswer(drivers, properties);
    const double mb = answer.size() / 1048576.0;
    std::printf("GetServerDriversFullInfo answer: %d drivers x %d properties, %.1f MiB\n", drivers, properties, mb);

    const OperationInfo& op = ServiceContract().operations.Get("IDAdevovoService", "GetServerDriversFullInfo");
    std::size_t checked = 0;

    // One bare parse of the answer (pugixml copies the bytes).
    auto bareParse = [&] {
        pugi::xml_document doc;
        doc.load_buffer(answer.data(), answer.size());
    };
    // One read of the answer as the transport hands it over; the copy that
    // stands for the received body is made before and is no work of the reader.
    auto read = [&](std::string body) {
        Arena arena;
        std::size_t size = 0;
        char* data = arena.Adopt(std::move(body), size);
        Slot r = ReadResponse(ServiceContract().types, op, arena, data, size, 200, "text/xml");
        TArray<LDriverFullInfo2> list(r);
        checked = list.size() + list[list.size() - 1]->Properties().size();
    };

    if (once) {
        std::string body = answer;
        CALLGRIND_ZERO_STATS;
        {
            pugi::xml_document doc;
            doc.load_buffer(answer.data(), answer.size());
            CALLGRIND_DUMP_STATS_AT("bare");
        }
        Arena arena;
        std::size_t size = 0;
        char* data = arena.Adopt(std::move(body), size);
        CALLGRIND_ZERO_STATS;
        Slot r = ReadResponse(ServiceContract().types, op, arena, data, size, 200, "text/xml");
        CALLGRIND_DUMP_STATS_AT("read");
        std::printf("  read %zu drivers\n", TArray<LDriverFullInfo2>(r).size());
        return 0;
    }

    // Bare parse and read in turns, so that both see the same state of the machine.
    const int runs = 7;
    std::vector<double> bareMs, readMs, ratios;
    bareParse(); // warm-up
    read(answer);
    for (int i = 0; i < runs; ++i) {
        auto t0 = Clock::now();
        bareParse();
        bareMs.push_back(Ms(Clock::now() - t0));
        std::string body = answer;
        t0 = Clock::now();
        read(std::move(body));
        readMs.push_back(Ms(Clock::now() - t0));
        ratios.push_back(readMs.back() / bareMs.back());
    }
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    const double bare = median(bareMs), typed = median(readMs);
    const double ratio = median(ratios);
    const double ratioLo = *std::min_element(ratios.begin(), ratios.end());
    const double ratioHi = *std::max_element(ratios.begin(), ratios.end());

    // Peak memory of one read: from the received body on, until the objects are built.
    long long peakExtra = 0, retained = 0;
    {
        std::string body = answer;
        long long base = g_current.load();
        g_peak.store(base);
        {
            Arena arena;
            std::size_t size = 0;
            char* data = arena.Adopt(std::move(body), size);
            Slot r = ReadResponse(ServiceContract().types, op, arena, data, size, 200, "text/xml");
            retained = g_current.load() - base;
            TArray<LDriverFullInfo2> list(r);
            checked += list.size();
        }
        peakExtra = g_peak.load() - base;
    }

    double fullReg = FullSizeRegistryBuild();

    std::printf("  pugixml bare parse (copying), median:  %8.1f ms\n", bare);
    std::printf("  read into typed objects, median:       %8.1f ms\n", typed);
    std::printf("  read / bare parse, %d pairs in turns:   median %.2f x (%.2f - %.2f x)\n", runs, ratio, ratioLo,
                ratioHi);
    std::printf("  (instructions: bench/soap_instructions.sh)\n");
    std::printf("  peak heap during the read:             %8.1f MiB = %.2f x document (the document's own bytes included)\n",
                (peakExtra + static_cast<long long>(answer.size())) / 1048576.0,
                (peakExtra + static_cast<double>(answer.size())) / answer.size());
    std::printf("  of which beyond the document:          %8.1f MiB = %.2f x document\n", peakExtra / 1048576.0,
                static_cast<double>(peakExtra) / answer.size());
    std::printf("  kept after the read (document+objects):%8.1f MiB = %.2f x document\n",
                (retained + static_cast<long long>(answer.size())) / 1048576.0,
                (retained + static_cast<double>(answer.size())) / answer.size());
    std::printf("  registry build, rows in the tree:      %8.3f ms\n", regMs);
    std::printf("  registry build, full-size contract:    %8.3f ms\n", fullReg);
    std::printf("  (check %zu)\n", checked);
    return 0;
}
