/*
 * Reads the GNOME proxy settings through a GIO library loaded at run time and translates them into
 * a ProxyDictionary. The first call fills a table of function pointers, and every later step goes
 * through that table. Settings owns one opened schema and converts its GVariant values to
 * ProxyValue; the mode key then decides which dictionary entries are written. An unusable library
 * is an error, while a missing proxy schema is a success without a dictionary.
 */
#include "linux/gnome_proxy.hpp"

#include <dlfcn.h>
#include <gio/gio.h>

#include <memory>
#include <mutex>

namespace velloro::platform::gnome_proxy {

namespace {

// The GIO entry points used here, resolved from the library at run time. Only their types come
// from the headers; nothing of GIO is linked.
struct Gio {
    // decltype does not evaluate its operand, so naming the functions here gives the pointers
    // their exact signatures without creating a link dependency.
    decltype(&g_settings_schema_source_get_default) schema_source_get_default;
    decltype(&g_settings_schema_source_lookup) schema_source_lookup;
    decltype(&g_settings_schema_has_key) schema_has_key;
    decltype(&g_settings_schema_unref) schema_unref;
    decltype(&g_settings_new_full) settings_new_full;
    decltype(&g_settings_get_value) settings_get_value;
    decltype(&g_variant_classify) variant_classify;
    decltype(&g_variant_is_of_type) variant_is_of_type;
    decltype(&g_variant_get_boolean) variant_get_boolean;
    decltype(&g_variant_get_byte) variant_get_byte;
    decltype(&g_variant_get_int16) variant_get_int16;
    decltype(&g_variant_get_uint16) variant_get_uint16;
    decltype(&g_variant_get_int32) variant_get_int32;
    decltype(&g_variant_get_uint32) variant_get_uint32;
    decltype(&g_variant_get_int64) variant_get_int64;
    decltype(&g_variant_get_double) variant_get_double;
    decltype(&g_variant_get_string) variant_get_string;
    decltype(&g_variant_get_strv) variant_get_strv;
    decltype(&g_variant_unref) variant_unref;
    decltype(&g_object_unref) object_unref;
    decltype(&g_free) free;
};

std::once_flag gio_once;
// Written only by load_gio under gio_once, so it may be read without a lock after call_once
// returns. Null means that the library or one of its symbols was not found.
const Gio* gio_table = nullptr;

// The cast takes its type from slot, so the compiler cannot notice a name paired with the wrong
// slot; the two must be kept matching by hand.
template <class F> bool resolve(void* library, const char* name, F& slot) {
    slot = reinterpret_cast<F>(::dlsym(library, name));
    return slot != nullptr;
}

void load_gio() {
    // Never closed: GLib registers types and threads that cannot be unloaded.
    void* library = ::dlopen("libgio-2.0.so.0", RTLD_NOW | RTLD_LOCAL);
    // A normal return completes the once flag, so a failed load is not tried again in this
    // process.
    if (!library) return;
    // Static because gio_table keeps pointing at it after this function returns.
    static Gio g;
    // The chain stops at the first missing symbol, and the table is published only when it is
    // complete, so users need not test single pointers. The g_variant, g_object and g_free symbols
    // are found through this handle because dlsym also searches the library's dependencies.
    const bool ok = resolve(library, "g_settings_schema_source_get_default", g.schema_source_get_default) &&
                    resolve(library, "g_settings_schema_source_lookup", g.schema_source_lookup) &&
                    resolve(library, "g_settings_schema_has_key", g.schema_has_key) &&
                    resolve(library, "g_settings_schema_unref", g.schema_unref) &&
                    resolve(library, "g_settings_new_full", g.settings_new_full) &&
                    resolve(library, "g_settings_get_value", g.settings_get_value) &&
                    resolve(library, "g_variant_classify", g.variant_classify) &&
                    resolve(library, "g_variant_is_of_type", g.variant_is_of_type) &&
                    resolve(library, "g_variant_get_boolean", g.variant_get_boolean) &&
                    resolve(library, "g_variant_get_byte", g.variant_get_byte) &&
                    resolve(library, "g_variant_get_int16", g.variant_get_int16) &&
                    resolve(library, "g_variant_get_uint16", g.variant_get_uint16) &&
                    resolve(library, "g_variant_get_int32", g.variant_get_int32) &&
                    resolve(library, "g_variant_get_uint32", g.variant_get_uint32) &&
                    resolve(library, "g_variant_get_int64", g.variant_get_int64) &&
                    resolve(library, "g_variant_get_double", g.variant_get_double) &&
                    resolve(library, "g_variant_get_string", g.variant_get_string) &&
                    resolve(library, "g_variant_get_strv", g.variant_get_strv) &&
                    resolve(library, "g_variant_unref", g.variant_unref) &&
                    resolve(library, "g_object_unref", g.object_unref) && resolve(library, "g_free", g.free);
    if (ok) gio_table = &g;
}

// One settings object of a schema, with the schema kept for key look-ups.
class Settings {
public:
    // Takes over the caller's schema reference, which the destructor releases. The two null
    // arguments select the default backend and the path given by the schema itself. Copying is
    // deleted because two owners would release the same references twice.
    Settings(const Gio& gio, GSettingsSchema* schema) : gio_(gio), schema_(schema) {
        settings_ = gio_.settings_new_full(schema_, nullptr, nullptr);
    }
    Settings(const Settings&) = delete;
    Settings& operator=(const Settings&) = delete;
    ~Settings() {
        if (settings_) gio_.object_unref(settings_);
        gio_.schema_unref(schema_);
    }

    // The key's value as a property-list value; nothing when the schema has no such key or the
    // value is of a type the rules never read.
    std::optional<ProxyValue> get(const char* key) const {
        // Has to come first: g_settings_get_value treats a key missing from the schema as a fatal
        // programming error.
        if (!gio_.schema_has_key(schema_, key)) return std::nullopt;
        GVariant* v = gio_.settings_get_value(settings_, key);
        if (!v) return std::nullopt;
        // Releases the value on every return path below. The cases therefore copy what they need
        // into standard types before returning.
        std::unique_ptr<GVariant, decltype(gio_.variant_unref)> owned(v, gio_.variant_unref);
        switch (gio_.variant_classify(v)) {
            case G_VARIANT_CLASS_BOOLEAN: return ProxyValue{gio_.variant_get_boolean(v) != FALSE};
            // Integer types from here to INT64 are widened to std::int64_t, so a reader handles
            // one integer type: an INT32 port of 8080 arrives as the 64-bit 8080. An unsigned
            // 64-bit value is not converted and reaches the default case.
            case G_VARIANT_CLASS_BYTE: return ProxyValue{std::int64_t{gio_.variant_get_byte(v)}};
            case G_VARIANT_CLASS_INT16: return ProxyValue{std::int64_t{gio_.variant_get_int16(v)}};
            case G_VARIANT_CLASS_UINT16: return ProxyValue{std::int64_t{gio_.variant_get_uint16(v)}};
            case G_VARIANT_CLASS_INT32: return ProxyValue{std::int64_t{gio_.variant_get_int32(v)}};
            case G_VARIANT_CLASS_UINT32: return ProxyValue{std::int64_t{gio_.variant_get_uint32(v)}};
            case G_VARIANT_CLASS_INT64: return ProxyValue{std::int64_t{gio_.variant_get_int64(v)}};
            case G_VARIANT_CLASS_DOUBLE: return ProxyValue{gio_.variant_get_double(v)};
            case G_VARIANT_CLASS_STRING: return ProxyValue{std::string(gio_.variant_get_string(v, nullptr))};
            case G_VARIANT_CLASS_ARRAY: {
                // The array class covers every element type, but g_variant_get_strv may be called
                // only on an array of strings.
                if (!gio_.variant_is_of_type(v, G_VARIANT_TYPE_STRING_ARRAY)) return std::nullopt;
                gsize count = 0;
                const gchar** items = gio_.variant_get_strv(v, &count);
                std::vector<ProxyValue> list;
                for (gsize i = 0; i < count; ++i) list.push_back(ProxyValue{std::string(items[i])});
                // Only the outer array is ours to free. The strings still belong to v, which is
                // why they were copied above.
                gio_.free(items);
                return ProxyValue{std::move(list)};
            }
            default: return std::nullopt;
        }
    }

    // A value of another type is treated like a missing key. The string can be moved out because v
    // is a local copy.
    std::optional<std::string> get_string(const char* key) const {
        auto v = get(key);
        if (!v) return std::nullopt;
        if (auto* s = std::get_if<std::string>(&v->value)) return std::move(*s);
        return std::nullopt;
    }

private:
    const Gio& gio_;
    GSettingsSchema* schema_;
    GSettings* settings_ = nullptr;
};

// Looking a schema up first matters: GSettings aborts the process on a schema it does not know.
std::unique_ptr<Settings> open_schema(const Gio& gio, const char* id) {
    GSettingsSchemaSource* source = gio.schema_source_get_default();
    if (!source) return nullptr;
    // TRUE makes the lookup continue into parent sources. The schema comes back with a reference
    // of its own, which passes to Settings.
    GSettingsSchema* schema = gio.schema_source_lookup(source, id, TRUE);
    if (!schema) return nullptr;
    return std::make_unique<Settings>(gio, schema);
}

}  // namespace

std::expected<std::optional<ProxyDictionary>, PlatformError> read_proxies_dictionary() {
    std::call_once(gio_once, load_gio);
    if (!gio_table) return std::unexpected(PlatformError::invalid("could not open the macOS system configuration store"));
    const Gio& gio = *gio_table;

    auto proxy = open_schema(gio, "org.gnome.system.proxy");
    // An empty optional inside a successful result, so callers can tell absent settings from the
    // library error above.
    if (!proxy) return std::optional<ProxyDictionary>();

    // The authentication keys of the http child are never read.
    ProxyDictionary dict;
    // Read before the mode is looked at, so the exceptions are included whatever the mode.
    if (auto hosts = proxy->get("ignore-hosts")) dict.emplace("ExceptionsList", std::move(*hosts));
    // A missing mode counts as "none". That value, like an unrecognised one, adds no proxy
    // entries.
    const std::string mode = proxy->get_string("mode").value_or("none");
    if (mode == "auto") {
        // Exactly one of the two flags is set: the script flag when the URL is non-empty,
        // otherwise automatic discovery.
        const bool has_script = !proxy->get_string("autoconfig-url").value_or("").empty();
        dict.emplace(has_script ? "ProxyAutoConfigEnable" : "ProxyAutoDiscoveryEnable", ProxyValue{std::int64_t{1}});
    } else if (mode == "manual") {
        // GNOME has no enable switch per protocol: a proxy is on when its host and port are set,
        // which the rules check anyway.
        static constexpr struct {
            const char* schema;
            const char* prefix;
        } children[] = {{"org.gnome.system.proxy.http", "HTTP"},
                        {"org.gnome.system.proxy.https", "HTTPS"},
                        {"org.gnome.system.proxy.socks", "SOCKS"}};
        // The prefix builds the key names: "HTTP" gives HTTPEnable, HTTPProxy and HTTPPort. A
        // child whose schema is not installed is skipped without affecting the others.
        for (const auto& child : children) {
            auto settings = open_schema(gio, child.schema);
            if (!settings) continue;
            const std::string prefix = child.prefix;
            dict.emplace(prefix + "Enable", ProxyValue{std::int64_t{1}});
            if (auto host = settings->get("host")) dict.emplace(prefix + "Proxy", std::move(*host));
            if (auto port = settings->get("port")) dict.emplace(prefix + "Port", std::move(*port));
        }
        // GNOME's own resolver sends https through the http proxy when no https host is set.
        auto https_host = dict.find("HTTPSProxy");
        // An absent entry, one that is not a string and an empty host all lead to the fallback.
        const auto* host = https_host == dict.end() ? nullptr : std::get_if<std::string>(&https_host->second.value);
        if (!host || host->empty())
            for (const char* key : {"Enable", "Proxy", "Port"}) {
                // All three keys are replaced or erased together, so an HTTPS port is never paired
                // with the HTTP host. With no HTTPS host, a stored HTTPS port of 443 gives way to
                // an HTTP port of 8080, or is removed if HTTP has none.
                auto http = dict.find(std::string("HTTP") + key);
                if (http == dict.end())
                    dict.erase(std::string("HTTPS") + key);
                else
                    dict.insert_or_assign(std::string("HTTPS") + key, http->second);
            }
    }
    return std::optional<ProxyDictionary>(std::move(dict));
}

}  // namespace velloro::platform::gnome_proxy
