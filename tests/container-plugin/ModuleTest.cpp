// The component module as a host sees it: exports, class lookup, interfaces
// and when it may be unloaded.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <QProcess>

#include <atomic>
#include <thread>
#include <vector>

#include "NREngine/Engine.h"
#include "nrtest/TempEnv.h"

namespace nr::test {
namespace {

// The export check reads the library's symbol table with nm; the other tests open the library with
// dlopen and work through the looked-up function pointers. getClassObject hands out a factory, the
// factory creates plug-ins, and canUnload answers 0 again only after the references taken on the
// way are released. Result codes are compared as plain integers: 0 for success, 1 for a null out
// pointer, 6 for an unknown class id and 7 where the interface or object cannot be given.
const char kClsid[] = "{cd87a620-d35f-4c4e-9365-e9391489d6b2}";

// Owns the library handle for one test. It is declared first in a test and so destroyed last;
// interface pointers must be released before that, because their code lives in the library.
struct Module {
  Module() {
    handle = ::dlopen((binDir() + "/libNRContainerPlugin.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    // A failed load leaves the three function pointers null, so a test has to assert on the handle
    // before it calls through them.
    if (!handle) return;
    registerModule = reinterpret_cast<Vorrel::RegisterModuleFn>(::dlsym(handle, "RegisterModule"));
    getClassObject = reinterpret_cast<Vorrel::ModuleGetClassObjectFn>(::dlsym(handle, "ModuleGetClassObject"));
    canUnload = reinterpret_cast<Vorrel::ModuleCanUnloadNowFn>(::dlsym(handle, "ModuleCanUnloadNow"));
  }
  ~Module() {
    if (handle) ::dlclose(handle);
  }
  // The caller owns one reference on the result and must Release it. A failure is recorded without
  // ending the test.
  Vorrel::IClassFactory* factory() {
    void* out = nullptr;
    EXPECT_EQ(getClassObject(kClsid, Vorrel::IID_IClassFactory, &out), 0);
    return static_cast<Vorrel::IClassFactory*>(out);
  }
  void* handle = nullptr;
  Vorrel::RegisterModuleFn registerModule = nullptr;
  Vorrel::ModuleGetClassObjectFn getClassObject = nullptr;
  Vorrel::ModuleCanUnloadNowFn canUnload = nullptr;
};

TEST(ContainerModule, ExportsExactlyTheThreeModuleFunctions) {
  QProcess nm;
  // -D reads the dynamic symbol table and --defined-only drops imported symbols, which leaves what
  // the library itself exports.
  nm.start(NR_TEST_NM, {"-D", "--defined-only", QString::fromStdString(binDir() + "/libNRContainerPlugin.so")});
  ASSERT_TRUE(nm.waitForFinished(30000));
  QStringList names;
  // The symbol name is the last field: "0000000000001139 T RegisterModule" gives "RegisterModule".
  for (const QString& line : QString::fromUtf8(nm.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts))
    names << line.section(' ', -1);
  names.sort();
  EXPECT_EQ(names, QStringList({"ModuleCanUnloadNow", "ModuleGetClassObject", "RegisterModule"}));
}

TEST(ContainerModule, RegistersAndFindsItsClassByAnyFormOfTheId) {
  Module module;
  ASSERT_TRUE(module.handle && module.registerModule && module.getClassObject && module.canUnload);
  // Both arguments start filled to show the difference: the id is overwritten, while the class
  // list is appended to.
  std::string id = "old";
  std::vector<std::pair<std::string, std::string>> classes{{"x", "Earlier"}};
  EXPECT_EQ(module.registerModule(id, classes), 0);
  EXPECT_EQ(id, "{303a2b6d-fd44-4d2a-a2e6-e7a14d41bd93}");
  EXPECT_EQ(classes, (std::vector<std::pair<std::string, std::string>>{{"x", "Earlier"}, {kClsid, "ContainerPlugin"}}));

  struct Case {
    const char* clsid;
    int code;
  };
  // Upper case and missing braces still match. The empty id and one whose last digit is 3 instead
  // of 2 give 6 and leave out null.
  for (const Case& c : {Case{"{CD87A620-D35F-4C4E-9365-E9391489D6B2}", 0}, Case{"cd87a620-d35f-4c4e-9365-e9391489d6b2", 0},
                        Case{"", 6}, Case{"{cd87a620-d35f-4c4e-9365-e9391489d6b3}", 6}}) {
    void* out = nullptr;
    EXPECT_EQ(module.getClassObject(c.clsid, Vorrel::IID_IClassFactory, &out), c.code) << c.clsid;
    EXPECT_EQ(out != nullptr, c.code == 0) << c.clsid;
    if (out) static_cast<Vorrel::IUnknown*>(out)->Release();
  }
  EXPECT_EQ(module.getClassObject(kClsid, Vorrel::IID_IClassFactory, nullptr), 1);
  EXPECT_EQ(module.canUnload(), 0);
}

TEST(ContainerModule, ObjectsOfferTheirInterfacesAndHoldTheModule) {
  Module module;
  ASSERT_TRUE(module.handle);
  Vorrel::IClassFactory* factory = module.factory();
  ASSERT_NE(factory, nullptr);
  EXPECT_EQ(module.canUnload(), -1) << "an outside reference to the factory";
  void* out = nullptr;
  EXPECT_EQ(factory->CreateInstance(Nerith::Engine::IID_IPlugin, nullptr), 1);
  ASSERT_EQ(factory->CreateInstance("{8743B482-FEDA-4928-A76D-23A0314BC359}", &out), 0);
  auto* plugin = static_cast<Nerith::Engine::IPlugin*>(out);
  EXPECT_EQ(plugin->name(), "ContainerPlugin");
  // The 1 left after our only reference is gone belongs to the module's cached factory. It does
  // not block unloading, as the last check of this test shows.
  EXPECT_EQ(factory->Release(), 1u);
  EXPECT_EQ(module.canUnload(), -1) << "the plug-in lives";

  void* unknown = nullptr;
  EXPECT_EQ(plugin->QueryInterface(Vorrel::IID_IUnknown, &unknown), 0);
  EXPECT_EQ(unknown, static_cast<void*>(plugin));
  // QueryInterface raised the count from 1 to 2, so this Release returns to 1.
  EXPECT_EQ(static_cast<Vorrel::IUnknown*>(unknown)->Release(), 1u);
  void* marker = nullptr;
  EXPECT_EQ(plugin->QueryInterface("9e8c70b1-02f1-495e-bf56-2dab87bc6b5c", &marker), 0);
  EXPECT_NE(marker, nullptr);
  // The marker interface reaches the same object.
  EXPECT_EQ(static_cast<Vorrel::IUnknown*>(marker)->Release(), 1u);
  // Starting from a non-null value proves that a refused interface also clears the out pointer.
  void* none = reinterpret_cast<void*>(1);
  EXPECT_EQ(plugin->QueryInterface(Vorrel::IID_IClassFactory, &none), 7);
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(plugin->QueryInterface(Vorrel::IID_IUnknown, nullptr), 1);

  EXPECT_EQ(plugin->Release(), 0u);
  EXPECT_EQ(module.canUnload(), 0);
}

TEST(ContainerModule, AFactoryWithoutItsCreatorMakesNothing) {
  Module module;
  ASSERT_TRUE(module.handle);
  // First asked for IUnknown: the cached factory never got the creator.
  void* out = nullptr;
  // This must be the first request to the module. Asking for IClassFactory earlier would give the
  // cached factory its creator, and CreateInstance below would succeed.
  ASSERT_EQ(module.getClassObject(kClsid, Vorrel::IID_IUnknown, &out), 0);
  auto* unknown = static_cast<Vorrel::IUnknown*>(out);
  void* itf = nullptr;
  // Going through the object's own QueryInterface bypasses getClassObject, so the creator is still
  // not supplied.
  ASSERT_EQ(unknown->QueryInterface(Vorrel::IID_IClassFactory, &itf), 0);
  auto* bare = static_cast<Vorrel::IClassFactory*>(itf);
  void* plugin = reinterpret_cast<void*>(1);
  EXPECT_EQ(bare->CreateInstance(Nerith::Engine::IID_IPlugin, &plugin), 7);
  EXPECT_EQ(plugin, nullptr);
  bare->Release();
  unknown->Release();

  // Asked for IClassFactory, the same factory gets it.
  Vorrel::IClassFactory* factory = module.factory();
  ASSERT_EQ(factory->CreateInstance(Nerith::Engine::IID_IPlugin, &plugin), 0);
  static_cast<Vorrel::IUnknown*>(plugin)->Release();
  factory->Release();
  EXPECT_EQ(module.canUnload(), 0);
}

TEST(ContainerModule, ThreadsAskingAtOnceShareOneFactoryAndCreateFromIt) {
  Module module;
  ASSERT_TRUE(module.handle);
  constexpr int kThreads = 8;
  // A start gate: each thread counts down and spins until the last one has arrived. Without it the
  // first thread could finish before the others exist.
  std::atomic<int> waiting{kThreads};
  std::vector<void*> factories(kThreads, nullptr);
  // A thread that returns early leaves -1 here and null in factories, which the checks after the
  // join report.
  std::vector<int> created(kThreads, -1);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it. Each thread writes only its own slot, so
    // the vectors need no lock.
    threads.emplace_back([&, t] {
      // All threads ask for the first factory of the module at once.
      waiting.fetch_sub(1);
      while (waiting.load() > 0) std::this_thread::yield();
      void* out = nullptr;
      if (module.getClassObject(kClsid, Vorrel::IID_IClassFactory, &out) != 0 || !out) return;
      // Kept only as an address to compare after the threads have ended; it is not dereferenced
      // after the Release below.
      factories[t] = out;
      auto* factory = static_cast<Vorrel::IClassFactory*>(out);
      void* plugin = nullptr;
      created[t] = factory->CreateInstance(Nerith::Engine::IID_IPlugin, &plugin);
      if (plugin) static_cast<Vorrel::IUnknown*>(plugin)->Release();
      factory->Release();
    });
  }
  for (std::thread& t : threads) t.join();
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(factories[t], factories[0]) << "one cached factory, thread " << t;
    EXPECT_EQ(created[t], 0) << "thread " << t;
  }
  // Needed besides the comparison above, since eight null pointers would also be equal.
  EXPECT_NE(factories[0], nullptr);
  EXPECT_EQ(module.canUnload(), 0);
}

}  // namespace
}  // namespace nr::test
