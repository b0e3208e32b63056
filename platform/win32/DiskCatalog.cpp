/*
 * Answers which disk drives, partitions and logical disks the machine has by sending WQL queries
 * to WMI. OpenDiskCatalog builds a WmiDiskCatalog, which sets up COM, connects and keeps the
 * connection for its lifetime. Callers go downwards: a drive's id leads to its partitions, a
 * partition's id to its logical disks, each step being a new query through Query and TextProperty.
 * Small owner classes release COM pointers, strings and variants, also when a failure leaves as an
 * exception. Failed COM calls surface as std::system_error.
 */
#include "platform/DiskCatalog.h"

#include <stdexcept>
#include <system_error>

// windows.h first: the COM and WMI headers build on it.
#include <windows.h>

#include <oleauto.h>
#include <wbemidl.h>

// The catalog as Windows Management Instrumentation (namespace root\CIMV2)
// lists it: Win32_DiskDrive, associated to Win32_DiskPartition through
// Win32_DiskDriveToDiskPartition, associated to Win32_LogicalDisk through
// Win32_LogicalDiskToPartition.

namespace platform {

namespace {

// The HRESULT is kept as the error code's value, so a catcher can still tell the failures apart.
[[noreturn]] void Fail(HRESULT result, const char* what) {
    throw std::system_error(static_cast<int>(result), std::system_category(), what);
}

// Owns one reference and releases it at the end. Out is for filling an empty pointer: it does not
// release one already held. Get and the arrow only lend the pointer.
template <class T> class ComPtr {
public:
    ComPtr() = default;
    ComPtr(const ComPtr&) = delete;
    ComPtr& operator=(const ComPtr&) = delete;
    ~ComPtr() {
        if (Pointer != nullptr)
            Pointer->Release();
    }
    T* operator->() const { return Pointer; }
    T** Out() { return &Pointer; }
    T* Get() const { return Pointer; }

private:
    T* Pointer = nullptr;
};

// Owns a string in the form COM calls expect. As a temporary in an argument list it lives until
// the call has returned.
class Bstr {
public:
    explicit Bstr(const wchar_t* text) : Text(SysAllocString(text)) {
        if (Text == nullptr)
            Fail(E_OUTOFMEMORY, "WMI");
    }
    Bstr(const Bstr&) = delete;
    Bstr& operator=(const Bstr&) = delete;
    ~Bstr() { SysFreeString(Text); }
    operator BSTR() const { return Text; }

private:
    BSTR Text;
};

// Owns whatever a property call puts into Value. Clearing frees the text as well, so it must be
// copied out before the variant goes.
class Variant {
public:
    Variant() { VariantInit(&Value); }
    Variant(const Variant&) = delete;
    Variant& operator=(const Variant&) = delete;
    ~Variant() { VariantClear(&Value); }
    VARIANT Value;
};

// With length -1 the size counts the terminating zero: "C:" gives 3, and the result is cut to 2. A
// size of 1 is an empty text and 0 a failure; both return an empty string.
std::string Narrow(const wchar_t* text) {
    const int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (size <= 1)
        return {};
    std::string result(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, -1, result.data(), size, nullptr, nullptr);
    result.resize(static_cast<std::size_t>(size - 1));
    return result;
}

// The reverse of Narrow, with the same handling of the terminating zero and of failures.
std::wstring Widen(const std::string& text) {
    const int size = MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, nullptr, 0);
    if (size <= 1)
        return {};
    std::wstring result(static_cast<std::size_t>(size), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, result.data(), size);
    result.resize(static_cast<std::size_t>(size - 1));
    return result;
}

// A text property; nothing when it is null.
std::optional<std::string> TextProperty(IWbemClassObject* object, const wchar_t* name) {
    Variant value;
    const HRESULT result = object->Get(name, 0, &value.Value, nullptr, nullptr);
    if (FAILED(result))
        Fail(result, "WMI property");
    // A property of another type than text counts as absent too.
    if (value.Value.vt != VT_BSTR || value.Value.bstrVal == nullptr)
        return std::nullopt;
    return Narrow(value.Value.bstrVal);
}

// Every object the query returns, each as the text properties asked for.
template <class Each> void Query(IWbemServices* services, const std::wstring& wql, Each each) {
    ComPtr<IEnumWbemClassObject> items;
    // The call returns before the results are complete, so an error in the query may show only in
    // Next below.
    const HRESULT result = services->ExecQuery(
        Bstr(L"WQL"), Bstr(wql.c_str()), WBEM_FLAG_FORWARD_ONLY | WBEM_FLAG_RETURN_IMMEDIATELY,
        nullptr, items.Out());
    if (FAILED(result))
        Fail(result, "WMI query");
    for (;;) {
        // A new pointer for each turn: the previous object is released and Out gets an empty one.
        ComPtr<IWbemClassObject> item;
        ULONG returned = 0;
        const HRESULT next =
            items->Next(static_cast<long>(WBEM_INFINITE), 1, item.Out(), &returned);
        if (FAILED(next))
            Fail(next, "WMI query");
        // Running out of objects is a success code, not a failure, so the count is what ends the
        // loop.
        if (returned == 0)
            break;
        // The object is only lent for this call; the callback must copy what it wants to keep.
        each(item.Get());
    }
}

// The main thread has COM set up already; any other thread gets it for the
// life of the catalog.
class ComApartment {
public:
    ComApartment() {
        // RPC_E_CHANGED_MODE means the thread already runs COM in the other threading model, which
        // is usable but adds nothing to undo. Any success, also "already initialised", must be
        // matched by one CoUninitialize.
        const HRESULT init = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
        Owned = SUCCEEDED(init);
        if (FAILED(init) && init != RPC_E_CHANGED_MODE)
            Fail(init, "COM");
    }
    ComApartment(const ComApartment&) = delete;
    ComApartment& operator=(const ComApartment&) = delete;
    // Acts on the calling thread, so the catalog must be destroyed on the thread that created it.
    ~ComApartment() {
        if (Owned)
            CoUninitialize();
    }

private:
    bool Owned = false;
};

class WmiDiskCatalog final : public DiskCatalog {
public:
    // The members are built before this body runs, so COM is ready here. If a step throws, they
    // are destroyed again and release what was obtained.
    WmiDiskCatalog() {
        HRESULT result =
            CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemLocator,
                             reinterpret_cast<void**>(Locator.Out()));
        if (FAILED(result))
            Fail(result, "WMI locator");
        result = Locator->ConnectServer(Bstr(L"ROOT\\CIMV2"), nullptr, nullptr, nullptr, 0, nullptr,
                                        nullptr, Services.Out());
        if (FAILED(result))
            Fail(result, "WMI connection");
        // Lets WMI act under the caller's identity; it has to be set before the first query goes
        // through this interface.
        result = CoSetProxyBlanket(Services.Get(), RPC_C_AUTHN_WINNT, RPC_C_AUTHZ_NONE, nullptr,
                                   RPC_C_AUTHN_LEVEL_CALL, RPC_C_IMP_LEVEL_IMPERSONATE, nullptr,
                                   EOAC_NONE);
        if (FAILED(result))
            Fail(result, "WMI security");
    }

    std::vector<DiskDrive> DiskDrives() override {
        std::vector<DiskDrive> drives;
        Query(Services.Get(), L"SELECT * FROM Win32_DiskDrive", [&](IWbemClassObject* item) {
            // A missing serial number stays absent, while a missing id becomes an empty text.
            drives.push_back({TextProperty(item, L"DeviceID").value_or(""),
                              TextProperty(item, L"SerialNumber")});
        });
        return drives;
    }

    std::vector<DiskPartition> PartitionsOf(const DiskDrive& drive) override {
        // The key value is a quoted WQL string: its backslashes
        // (\\.\PHYSICALDRIVE0) must be doubled.
        std::string escaped;
        // The three backslashes of \\.\PHYSICALDRIVE0 become six: \\\\.\\PHYSICALDRIVE0.
        for (char c : drive.DeviceID) {
            escaped += c;
            if (c == '\\')
                escaped += '\\';
        }
        std::vector<DiskPartition> partitions;
        Query(Services.Get(),
              L"ASSOCIATORS OF {Win32_DiskDrive.DeviceID=\"" + Widen(escaped) +
                  L"\"} WHERE AssocClass = Win32_DiskDriveToDiskPartition",
              [&](IWbemClassObject* item) {
                  partitions.push_back({TextProperty(item, L"DeviceID").value_or("")});
              });
        return partitions;
    }

    // Partition ids have the form "Disk #0, Partition #0", with no backslash to double.
    std::vector<LogicalDisk> LogicalDisksOf(const DiskPartition& partition) override {
        std::vector<LogicalDisk> disks;
        Query(Services.Get(),
              L"ASSOCIATORS OF {Win32_DiskPartition.DeviceID=\"" + Widen(partition.DeviceID) +
                  L"\"} WHERE AssocClass = Win32_LogicalDiskToPartition",
              [&](IWbemClassObject* item) {
                  disks.push_back({TextProperty(item, L"DeviceID").value_or("")});
              });
        return disks;
    }

private:
    // Declared first, so COM is left only after both interfaces are released.
    ComApartment Apartment;
    ComPtr<IWbemLocator> Locator;
    ComPtr<IWbemServices> Services;
};

} // namespace

// Never returns null: a failure to reach WMI is thrown.
std::unique_ptr<DiskCatalog> OpenDiskCatalog() {
    return std::make_unique<WmiDiskCatalog>();
}

} // namespace platform
