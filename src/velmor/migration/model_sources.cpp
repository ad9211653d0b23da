// Class-schema loaders: the class schemas of one module, enriched together
// with the type, core and contributed schemas, as ClassSchema records.
#include "runtime.hpp"

using namespace rt;

// BaseClassSchemaLoader.iter_app_schemas(self) -> "Iterator[ClassSchema]": abstract.
static py::object base_iter_app_schemas(Call&) { return py::none(); }
static const Def base_iter_app_schemas_def{
    "iter_app_schemas", body<base_iter_app_schemas>, {{"self"}}, "Iterator[ClassSchema]"};

// __init__(self, schemas_root_path: "Path", module_type: "ModuleTypes" = ModuleTypes.APP) -> "None"
static py::object init(Call& c) {
    py::handle self = c.self();
    setattr(self, "schemas_root_path"_n, c[1]);
    // When the caller gives no module_type, this is the default that exec attaches when it
    // registers the method.
    setattr(self, "module_type"_n, c[2]);
    return py::none();
}
static const Def init_def{"__init__",
                          body<init>,
                          {{"self"}, {"schemas_root_path", "Path"}, {"module_type", "ModuleTypes", Default::Given}},
                          "None"};

// The suspended iter_app_schemas: nothing is loaded before the first request;
// module_type is read again for every item.
class AppSchemas : public GeneratorBody {
public:
    // Takes an owned reference, because the generator outlives the call that made it and needs the
    // loader at each later step.
    explicit AppSchemas(py::object loader) : loader_(std::move(loader)) {}

    // Gives one ClassSchema per call; an empty object, not None, marks the end of the iteration.
    py::object resume() override {
        // The first request runs the whole load and enrichment, so the complete list exists before
        // the first item comes out. Later requests only advance the stored iterator. The lookup
        // goes through the loader, so a derived class can override the loading step.
        if (!schemas_) schemas_ = steal(PyObject_GetIter(call_method(loader_, "_enriched_user_schemas"_n).ptr()));
        PyObject* next = PyIter_Next(schemas_.ptr());
        if (!next) {
            // PyIter_Next returns null both at the end and on failure; only the pending error
            // tells them apart. Without this check a failing iterator would look like a normal,
            // shorter result.
            if (PyErr_Occurred()) raise_pending();
            return py::object();
        }
        py::object schema = steal(next);
        py::object class_schema = global("ClassSchema"_n);
        py::object module_type = getattr(loader_, "module_type"_n);
        return call(class_schema, "object_schema"_kw = schema, "type"_kw = module_type);
    }

    // Reports the owned references to the cycle collector, so a loader that refers back to its own
    // generator can still be collected. Py_VISIT skips null, which covers schemas_ before the
    // first request. A further Python reference held by this class must be visited here as well.
    int traverse(visitproc visit, void* arg) noexcept override {
        Py_VISIT(loader_.ptr());
        Py_VISIT(schemas_.ptr());
        return 0;
    }

private:
    py::object loader_, schemas_;
};

// iter_app_schemas(self) -> "Iterator[ClassSchema]": a generator named after
// the function, as the interpreter names one.
static py::object iter_app_schemas(Call& c) {
    // The names are read from the function object being called, so they follow a changed __name__
    // or __qualname__.
    py::handle function(reinterpret_cast<PyObject*>(c.fn));
    return make_generator(getattr(function, "__name__"_n), getattr(function, "__qualname__"_n),
                          std::make_unique<AppSchemas>(borrow(c.self().ptr())));
}
static const Def iter_app_schemas_def{"iter_app_schemas", body<iter_app_schemas>, {{"self"}}, "Iterator[ClassSchema]"};

// _enriched_user_schemas(self) -> "list[ObjectSchema]": the four folders
// loaded in order, enriched together; the enriched user schemas are the
// fourth item of the result.
static py::object enriched_user_schemas(Call& c) {
    py::handle self = c.self();
    // Fetched before the folders are loaded, so a loader without enrich_configs fails before that
    // work begins.
    py::object enrich_configs = getattr(self, "enrich_configs"_n);
    py::object type_schemas = Method(self, "_load_schemas"_n)(global("TYPE_SCHEMAS_PATH"_n));
    py::object core_schemas = Method(self, "_load_schemas"_n)(global("CORE_SCHEMAS_PATH"_n));
    py::object contrib_schemas = call_method(self, "_load_contrib_schemas"_n);
    py::object user_schemas = Method(self, "_load_schemas"_n)(getattr(self, "schemas_root_path"_n));
    // The first three groups only take part in the enrichment. They are dropped afterwards, so
    // iter_app_schemas yields records for the user schemas alone.
    py::object enriched = call(enrich_configs, "type_schemas"_kw = type_schemas, "core_schemas"_kw = core_schemas,
                               "contrib_schemas"_kw = contrib_schemas, "user_schemas"_kw = user_schemas);
    auto groups = unpack<4>(enriched);
    return groups[3];
}
static const Def enriched_user_schemas_def{
    "_enriched_user_schemas", body<enriched_user_schemas>, {{"self"}}, "list[ObjectSchema]", Type::List};

// _load_schemas(schemas_path: "Path") -> "list[ObjectSchema]": a new list of what the manager loads.
static py::object load_schemas(Call& c) {
    // Registered as a static method, so index 0 is the path and not the loader.
    py::object loaded = call_method(global("BuildSchemasManager"_n), "load_schemas_from_path"_n, c[0]);
    return steal(PySequence_List(loaded.ptr()));
}
static const Def load_schemas_def{
    "_load_schemas", body<load_schemas>, {{"schemas_path", "Path"}}, "list[ObjectSchema]", Type::List};

// _load_contrib_schemas(self) -> "list[ObjectSchema]": for each dotted path of
// settings.CONTRIBS, the "models" folder beside the file of the module named
// by the path without its last part.
static py::object load_contrib_schemas(Call& c) {
    PyObject* const dot = interned<".">();
    static PyObject* const one = PyLong_FromLong(1);
    PyObject* const models = interned<"models">();
    py::handle self = c.self();
    py::list result;
    for_each(getattr(global("settings"_n), "CONTRIBS"_n), [&](py::handle contrib_path) {
        // Splits once from the right: "shop.contrib.Config" gives "shop.contrib" and "Config", and
        // only the first part is used. An entry needs at least one dot to yield two parts.
        auto parts = unpack<2>(call_method(contrib_path, "rsplit"_n, dot, one));
        // Importing runs the module's code if it is not loaded yet; it is done here to learn where
        // the module's file lies.
        py::object module = call_method(global("importlib"_n), "import_module"_n, parts[0]);
        Method extend(result, "extend"_n);
        Method load(self, "_load_schemas"_n);
        py::object path_class = global("Path"_n);
        // For a package the file is its __init__.py, so shop/contrib/__init__.py leads to
        // shop/contrib/models, while a plain module shop/apps.py leads to shop/models.
        py::object folder = getattr(call(path_class, getattr(module, "__file__"_n)), "parent"_n);
        // Schemas are added in the order of CONTRIBS without removing duplicates: two entries
        // naming the same module load its folder twice. With no entries the result stays an empty
        // list.
        extend(load(joined_path(folder, models)));
    });
    return result;
}
static const Def load_contrib_schemas_def{
    "_load_contrib_schemas", body<load_contrib_schemas>, {{"self"}}, "list[ObjectSchema]", Type::List};

static void exec() {
    import("importlib");
    import_from("abc", "ABC");
    import_from("abc", "abstractmethod");
    import_from("collections.abc", "Iterator");
    import_from("pathlib", "Path");
    import_from("velmor_models.schemas.data_models.schema", "ObjectSchema");
    import_from("velmor_models.schemas.manager", "BuildSchemasManager");
    import_from("velmor_models.schemas.mixins.enrich_schemas_mixin", "EnrichSchemasMixin");
    import_from("velmor.configs.constants", "CORE_SCHEMAS_PATH");
    import_from("velmor.configs.constants", "TYPE_SCHEMAS_PATH");
    import_from("velmor.configs.main", "settings");
    import_from("velmor.migration.migration_records", "ClassSchema");
    import_from("velmor.migration.migration_records", "ModuleTypes");

    // Deriving from ABC is what makes the abstractmethod mark count: a subclass that does not
    // define iter_app_schemas cannot be instantiated.
    ClassBuilder base("BaseClassSchemaLoader", py::make_tuple(global("ABC"_n)));
    base.method("abstractmethod"_n, base_iter_app_schemas_def);
    set_global("BaseClassSchemaLoader", base.build());

    // The base class must already be a module global at this point. The mixin stands first, so its
    // attributes win over those of BaseClassSchemaLoader when both define a name.
    ClassBuilder loader("JsonClassSchemaLoader",
                        py::make_tuple(global("EnrichSchemasMixin"_n), global("BaseClassSchemaLoader"_n)));
    // The default for module_type is fixed here, once, when the class is built. It can't be part
    // of the static init_def, since ModuleTypes exists only after the import above.
    loader.method(init_def, {getattr(global("ModuleTypes"_n), "APP"_n)})
        .method(iter_app_schemas_def)
        .method(enriched_user_schemas_def)
        .method("staticmethod"_n, load_schemas_def)
        .method(load_contrib_schemas_def);
    set_global("JsonClassSchemaLoader", loader.build());
}

VELMOR_MODULE(model_sources, exec)
