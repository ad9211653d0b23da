// RolloutStartAction: deploys the application of the current folder. It asks
// first (unless told not to), packs "src" and "requirements.txt" into
// "app.zip" through a temporary folder, reads and deletes the archive, and only
// then takes the credentials and sends the deploy; when the service answers
// that the application is already deployed it offers a redeploy of the same
// request. It shows the deploy's address at the end.
#include "action_pattern.hpp"

using namespace rt;
using cloud::base64_text;
using cloud::base64_text_of;

// The cloud service's application host: a deployed environment answers at
// https://<application uuid>.<environment subdomain>.<host>/ when the service
// gives no address of its own.
static constexpr char application_host[] = "velmor.app";
static_assert(sizeof(application_host) - 1 == 10, "the address suffix is a dot, the host and a slash: 12 characters");

// a != b as the operator gives it, then its truth.
static bool differs(py::handle a, py::handle b) {
    return truthy(steal(PyObject_RichCompare(a.ptr(), b.ptr(), Py_NE)));
}

// want_deploy_input(self) -> "str"
static py::object want_deploy_input(Call& c) {
    PyObject* const prompt = interned<"Do you want to deploy your app? (y/N): ">();
    return call_method(c.self(), "_input"_n, prompt);
}
static const Def want_deploy_input_def{"want_deploy_input", body<want_deploy_input>, {{"self"}}, "str", Type::Str};

// want_redeploy_input(self) -> "str"
static py::object want_redeploy_input(Call& c) {
    PyObject* const prompt = interned<"Deploy already exists. Do you want to redeploy your app? (y/N): ">();
    return call_method(c.self(), "_input"_n, prompt);
}
static const Def want_redeploy_input_def{"want_redeploy_input", body<want_redeploy_input>, {{"self"}}, "str", Type::Str};

// What a deploy and a redeploy end with: the reply's details as the record,
// the address (the service's, else the fallback built from the record), the
// two messages, true.
static py::object show_deploy(py::handle self, py::handle reply) {
    PyObject* const in_progress =
        interned<"Deploy is in progress now. After a few minutes, you can check the status of your deploy.">();
    py::object record_class = global("DeployResponse"_n);
    py::object details = call_with_dict_of(record_class, getitem(reply, "details"_n.handle()));
    py::object address = getattr(details, "domain_url"_n);
    if (!truthy(address)) {
        py::object uuid = formatted(getattr(details, "application_uuid"_n));
        py::object subdomain = formatted(global("VELMOR_ENV_SUBDOMAIN"_n));
        address = steal(PyUnicode_FromFormat("https://%U.%U.%s/", uuid.ptr(), subdomain.ptr(), application_host));
    }
    call_method(self, "_print"_n, in_progress);
    Method show(self, "_print"_n);
    show(steal(PyUnicode_FromFormat("Your API domain: %U", formatted(address).ptr())));
    return py::bool_(true);
}

// action(self, deploy_type: "str", lakehouse_type: "str", env_name: "str",
//        from_env: "str | None" = None, application_uuid: "str | None" = None,
//        application_name: "str | None" = None, *, no_input: "bool" = False) -> "bool"
static py::object action(Call& c) {
    PyObject* const yes = interned<"y">();
    PyObject* const app = interned<"app">();
    PyObject* const src = interned<"src">();
    PyObject* const requirements = interned<"requirements.txt">();
    PyObject* const zip = interned<"zip">();
    PyObject* const archive_name = interned<"app.zip">();
    PyObject* const read_bytes = interned<"rb">();
    PyObject* const create_app_deploy = interned<"CreateAppDeploy">();
    py::handle self = c.self();
    py::handle no_input = c[7];

    if (!truthy(no_input)) {
        py::object answer = call_method(call_method(self, "want_deploy_input"_n), "lower"_n);
        if (differs(answer, yes)) return py::bool_(false);
    }

    // The archive's root is a temporary folder holding "app", so every entry
    // begins with "app/"; the folder is gone before the archive is read.
    py::object temporary = call_method(global("tempfile"_n), "TemporaryDirectory"_n);
    with_context(temporary, [&](py::handle temp_dir) {
        py::object app_dir = joined_path(call(global("Path"_n), temp_dir), app);
        py::object copytree = getattr(global("shutil"_n), "copytree"_n);
        call(copytree, src, joined_path(app_dir, src));
        py::object copy = getattr(global("shutil"_n), "copy"_n);
        call(copy, requirements, joined_path(app_dir, requirements));
        call_method(global("shutil"_n), "make_archive"_n, app, zip, temp_dir);
    });

    // A failed read leaves "app.zip" in place.
    Local zip_archive("zip_archive");
    with_context(call(global("open"_n), archive_name, read_bytes),
                 [&](py::handle archive) {
                     zip_archive = base64_text_of([&] { return call_method(archive, "read"_n); });
                 });
    call_method(call(global("Path"_n), archive_name), "unlink"_n, "missing_ok"_kw = Py_True);

    py::object payload = call_method(self, "_credentials_data"_n);
    py::dict request;
    setitem(request, "data"_n.handle(), base64_text(payload));
    setitem(request, "zip_archive"_n.handle(), zip_archive.get());
    setitem(request, "deploy_type"_n.handle(), c[1]);
    setitem(request, "env_name"_n.handle(), c[3]);
    setitem(request, "from_env"_n.handle(), c[4]);
    setitem(request, "lakehouse_type"_n.handle(), c[2]);
    setitem(request, "application_uuid"_n.handle(), c[5]);
    setitem(request, "application_name"_n.handle(), c[6]);

    py::object reply;
    try {
        reply = call_method(self, "execute_transaction"_n, create_app_deploy, request);
    } catch (py::error_already_set& e) {
        Handling handling(e);
        if (!e.matches(global("VelmorCloudAlreadyDeployedError"_n))) throw;
        // Only exactly "y" accepts here: the answer is not lower-cased.
        if (!truthy(no_input) && differs(call_method(self, "want_redeploy_input"_n), yes)) return py::bool_(false);
        return call_method(self, "_redeploy"_n, request);
    }
    return show_deploy(self, reply);
}
static const Def action_def{"action",
                            body<action>,
                            {{"self"},
                             text("deploy_type"),
                             text("lakehouse_type"),
                             text("env_name"),
                             cloud::optional_text("from_env"),
                             cloud::optional_text("application_uuid"),
                             cloud::optional_text("application_name"),
                             cloud::flag("no_input", Default::False)},
                            "bool"};

// _redeploy(self, deploy_data: "dict[str, Any]") -> "bool": the caller's own
// mapping is flagged and sent again, credentials and archive as they were.
static py::object redeploy(Call& c) {
    PyObject* const create_app_deploy = interned<"CreateAppDeploy">();
    py::handle self = c.self();
    py::handle deploy_data = c[1];
    setitem(deploy_data, "redeploy"_n.handle(), Py_True);
    py::object reply = call_method(self, "execute_transaction"_n, create_app_deploy, deploy_data);
    return show_deploy(self, reply);
}
static const Def redeploy_def{
    "_redeploy", body<redeploy>, {{"self"}, Param("deploy_data", "dict[str, Any]").exactly(Type::Dict)}, "bool"};

static void exec() {
    import("base64");
    import("shutil");
    import("tempfile");
    import_from("pathlib", "Path");
    import_from("typing", "Any");
    import_from("velmor.cloud.constants", "VELMOR_ENV_SUBDOMAIN");
    import_from("velmor.cloud.models.base", "DeployResponse");
    import_from("velmor.cloud.services.actions.base", "CloudActionBase");
    import_from("velmor.errors", "VelmorCloudAlreadyDeployedError");

    ClassBuilder deploy("RolloutStartAction", py::make_tuple(global("CloudActionBase"_n)));
    deploy.method(want_deploy_input_def).method(want_redeploy_input_def).method(action_def).method(redeploy_def);
    set_global("RolloutStartAction", deploy.build());
}

VELMOR_MODULE(rollout_start, exec)
