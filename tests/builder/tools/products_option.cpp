/*
 * Installs a fake host whose registry lists the given product documents, then registers the
 * product parameters producer.
 */
#include "loader/tools/products_option.h"

#include "builder/product_parameters.h"
#include "common/text.h"
#include "test_host.h"

void ConnectBuilderProducts(const std::vector<std::string>& documents) {
    static BuilderTest::TestHost host;
    BuilderTest::SetDefaultBranding(host);
    host.registry = BuilderTest::FakeRegistry();
    host.registry.hasKey = true;
    std::u16string list;
    for (const std::string& document : documents) {
        list += Common::Utf8ToUtf16(document);
        list.push_back(u'\0');
    }
    // This extra NUL closes the list: "a" and "b" become a, NUL, b, NUL, NUL.
    list.push_back(u'\0');
    host.registry.values[u"ProductList"] = list;
    Builder::SetHost(&host);
    Builder::RegisterProductParametersProducer();
}
