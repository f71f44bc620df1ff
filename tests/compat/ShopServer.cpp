// The shop server of either version of the end-to-end pair, built once from
// old/shop.oidl and once from new/shop.oidl (SHOP_NEW): it answers each
// method from the arguments it was given.
#include "ostrim/StdioServer.h"
#include "shop.h"

namespace {

class Shop : public shop::Shop {
public:
#ifdef SHOP_NEW
    std::int64_t Price(const shop::Item& item, std::int32_t) override { return PriceOf(item); }
    std::int64_t Order(const std::string&, std::int32_t count, const std::string&) override {
        return count * 10;
    }
    std::string Hours() override { return "9-5"; }
#else
    std::int64_t Price(const shop::Item& item) override { return PriceOf(item); }
    std::int64_t Order(const std::string&, std::int32_t count) override { return count * 10; }
#endif
    std::string Ping() override { return "pong"; }

private:
    static std::int64_t PriceOf(const shop::Item& item) {
        if (item.name == "gone") throw shop::SoldOut("sold out", item.name);
        return item.size == shop::Size::small ? 100 : 200;
    }
};

}  // namespace

int main() {
    return ostrim::ServeOnStdio(shop::MakeShopStub(std::make_shared<Shop>()),
                                shop::Shop::ExceptionSerializer());
}
