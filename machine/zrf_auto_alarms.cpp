// Alarm texts of machine control: the drive alarms (start-up) and the field-bus alarms (the
// scheduler's start).
#include "frameworklib/app/zrf_app.h"
#include "machine/zrf_auto.h"

// Registers nothing when there is no application. Every text applies to any unit and any axis.
// Code 514 has a general text plus texts for values 1 and 2, while 515 has texts only for values 1
// and 2.
void ZRFauto::RegisterDriverAlarms() {
    ZRFapp* app = theApp;
    if (app == nullptr) return;
    constexpr int kAnyAxis = -2;
    ZRFdrv* any = ZRF_ANY_UNIT;
    app->RegisterAxisError(any, kAnyAxis, 501, "$d|<Jog not started>", 0);
    app->RegisterAxisError(any, kAnyAxis, 502, "$d|<Home not started>", 0);
    app->RegisterAxisError(any, kAnyAxis, 503, "$d|<Move not started>", 0);
    app->RegisterAxisError(any, kAnyAxis, 504, "$d|<Torque not started>", 0);
    app->RegisterAxisError(any, kAnyAxis, 505, "$d|<Jog timeout>", 0);
    app->RegisterAxisError(any, kAnyAxis, 506, "$d|<Home timeout>", 0);
    app->RegisterAxisError(any, kAnyAxis, 507, "$d|<Move timeout>", 0);
    app->RegisterAxisError(any, kAnyAxis, 508, "$d|<Torque timeout>", 0);
    app->RegisterAxisError(any, kAnyAxis, 509, "$d|<Following error>", 16);
    app->RegisterAxisError(any, kAnyAxis, 510, "$d|<Home not executed>", 16);
    app->RegisterAxisError(any, kAnyAxis, 511, "$d|<Requested position out of range>", 50);
    app->RegisterAxisError(any, kAnyAxis, 512, "$d|<Driver halted!>", 256);
    app->RegisterAxisError(any, kAnyAxis, 513, "$d|<Driver fault!>", 0);
    app->RegisterAxisError(any, kAnyAxis, 514, "$d|<Limit switch reached>", 0);
    app->RegisterAxisError(any, kAnyAxis, 514, 1, "$d|<Min. limit switch reached>", 0);
    app->RegisterAxisError(any, kAnyAxis, 514, 2, "$d|<Max. limit switch reached>", 0);
    app->RegisterAxisError(any, kAnyAxis, 515, 1, "$d|<Min. software limit reached>", 0);
    app->RegisterAxisError(any, kAnyAxis, 515, 2, "$d|<Max. software limit reached>", 0);
    app->RegisterAxisError(any, kAnyAxis, 516, "$d|<Invalid parameter>", 0);
    app->RegisterAxisError(any, kAnyAxis, 517, "$d|<STO activated while powered>", 0);
    app->RegisterAxisError(any, kAnyAxis, 518, "$d|<Reset encoder timeout>", 0);
}

// Registers nothing without an application. Several codes get both per-value texts and a general
// one: 401 with the ten values of k401, 414 with value 4, and 421 with six values.
void ZRFauto::RegisterFieldbusAlarms() {
    ZRFapp* app = theApp;
    if (app == nullptr) return;
    // Flag value given to the initialization failures, the node and guarding failures and codes
    // 421 to 425. The PDO, SDO, EMCY, SYNC, EVENT, device, guarding and heartbeat failures and 426
    // get 0.
    constexpr int kShown = 144;
    static const struct {
        int value;
        const char* text;
    } k401[] = {{-38, "<FieldBus Init failure>|<Firmware timeout>"},
                {-37, "<FieldBus Init failure>|<Board already in use>"},
                {-35, "<FieldBus Init failure>|<Unsupported interface type>"},
                {-34, "<FieldBus Init failure>|<Interface not found>"},
                {-32, "<FieldBus Init failure>|<Firmware mismatch>"},
                {-31, "<FieldBus Init failure>|<Interface already in use>"},
                {-30, "<FieldBus Init failure>|<Interface communication failed>"},
                {-29, "<FieldBus Init failure>|<Firmware download error>"},
                {-25, "<FieldBus Init failure>|<VCI Driver error>"},
                {-24, "<FieldBus Init failure>|<Interface error>"}};
    // The per-value texts of 401 are registered before its general text from kPlain.
    for (const auto& e : k401) app->RegisterError(401, e.value, e.text, kShown);
    static const struct {
        int code;
        const char* text;
        int flags;
    } kPlain[] = {{401, "<FieldBus Init failure>", kShown},
                  {402, "<FieldBus Init failure>|<InitInterface failed>", kShown},
                  {403, "<FieldBus Init failure>|<Can't set SDO timeout>", kShown},
                  {404, "<FieldBus Init failure>|<Can't add node>", kShown},
                  {405, "<FieldBus Init failure>|<Can't create TxPDO>", kShown},
                  {406, "<FieldBus Init failure>|<Can't create RxPDO>", kShown},
                  {407, "<FieldBus>|<Node not found>", kShown},
                  {408, "<FieldBus>|<Can't set nodeguarding refresh>", kShown},
                  {409, "<FieldBus>|<Can't set nodeguarding retry>", kShown},
                  {450, "<FieldBus>|<Can't set producer heartbeat time>", kShown},
                  {451, "<FieldBus>|<Can't set consumer heartbeat time>", kShown},
                  {410, "<FieldBus>|<Can't start node>", kShown},
                  {411, "<FieldBus>|<PDO read failure>", 0},
                  {412, "<FieldBus>|<PDO write failure>", 0},
                  {413, "<FieldBus>|<SDO read failure>", 0}};
    // The table is registered in its listed order, so 450 and 451 are registered between 409 and
    // 410.
    for (const auto& e : kPlain) app->RegisterError(e.code, e.text, e.flags);
    // The value-4 text of 414 is registered before the general 414 text in kMore.
    app->RegisterError(414, 4, "<FieldBus>|<SDO write failure>|<Invalid parameter>", 0);
    static const struct {
        int code;
        const char* text;
        int flags;
    } kMore[] = {{414, "<FieldBus>|<SDO write failure>", 0}, {415, "<FieldBus>|<EMCY read failure>", 0},
                 {416, "<FieldBus>|<SYNC read failure>", 0}, {417, "<FieldBus>|<EVENT read failure>", 0},
                 {418, "<FieldBus>|<Device failure>", 0},    {419, "<FieldBus>|<Nodeguard failure>", 0},
                 {420, "<FieldBus>|<Heartbeat failure>", 0}};
    for (const auto& e : kMore) app->RegisterError(e.code, e.text, e.flags);
    static const struct {
        int value;
        const char* text;
    } k421[] = {{1, "<FieldBus>|<Data Link Layer failure>|<Rx Queue Overrun>"},
                {2, "<FieldBus>|<Data Link Layer failure>|<CAN-CTRL: Overrun>"},
                {4, "<FieldBus>|<Data Link Layer failure>|<CAN-CTRL: Bus Off>"},
                {8, "<FieldBus>|<Data Link Layer failure>|<CAN-CTRL: Error Bit Set>"},
                {16, "<FieldBus>|<Data Link Layer failure>|<CAN-CTRL: Error Bit Reset>"},
                {32, "<FieldBus>|<Data Link Layer failure>|<Tx Queue Overrun>"}};
    // The six values are the single bits 1 through 32. The general 421 text follows right after
    // them.
    for (const auto& e : k421) app->RegisterError(421, e.value, e.text, kShown);
    app->RegisterError(421, "<FieldBus>|<Data Link Layer failure>", kShown);
    app->RegisterError(422, "<FieldBus>|<TxPDO event triggered>", kShown);
    app->RegisterError(423, "<FieldBus>|<RxPDO event triggered>", kShown);
    app->RegisterError(424, "<FieldBus>|<Queue overrun>", kShown);
    app->RegisterError(425, "<FieldBus>|<Internal queue overrun>", kShown);
    app->RegisterError(426, "<FieldBus>|<Node not connected>", 0);

    // Codes 428 to 435 are unit errors registered for any unit. Each gets flag 16 except 434,
    // whose text ends with an empty segment after the last separator.
    ZRFdrv* any = ZRF_ANY_UNIT;
    app->RegisterUnitError(any, 428, "$u|<Initialization failed>", 16);
    app->RegisterUnitError(any, 429, "$u|<Invalid firmware>", 16);
    app->RegisterUnitError(any, 430, "$u|<Upgrade failed>", 16);
    app->RegisterUnitError(any, 431, "$u|<Missing configuration file>", 16);
    app->RegisterUnitError(any, 432, "$u|<Device has an invalid configuration>", 16);
    app->RegisterUnitError(any, 433, "$u|<Invalid configuration data>", 16);
    app->RegisterUnitError(any, 434, "$u|<Invalid parameter>|", 65584);
    app->RegisterUnitError(any, 435, "$u|<Device mismatch>", 16);
}
