// UZO_FB: a function block that runs on a gateway board (selector, delta comparator, PID
// controller, or a "compute" block evaluating a compiled formula). The PC side describes it,
// creates it on the board, writes its parameters, links its inputs and outputs to signals of
// the same board, and each cycle sends its changed input words. On the board the blocks are
// the nodes of virtual CAN line 5, the block number being the node number.
//
// Threads: blocks are made, attached and created before the automation loop runs; SendInputs
// runs on the loop inside the board's PDO send; the board's callback thread writes the input
// and output images (TakeWord) under the board's block-list lock. The image words are touched
// by other threads only through the accessors below (each word atomic, a PDO's two words
// possibly from different packets). A block leaves the board's list when it is destroyed.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

class ACC;
class UZO_BOARD;

struct UZO_FB_SIGNAL {
    uint8_t pdo;        // 1 to 4; 0 ends the table
    uint8_t direction;  // 0 input, 1 output, 2 alarm
    const char* low;
    const char* high;  // nullptr: no signal
};

class UZO_FB {
  public:
    enum Kind : int32_t { SELECTOR = 1, DELTA = 2, PID = 3, COMPUTE = 4 };
    static constexpr int kParameters = 16;

    struct Link {
        int32_t offset;  // byte offset in the input or output image
        uint32_t signal;
    };

    UZO_FB();
    // Leaves its place in the board's block list empty (the others keep their numbers). Each
    // kind leaves first thing in its own destructor: a restore making the block again is waited
    // for before any part of it is destroyed.
    virtual ~UZO_FB();
    UZO_FB(const UZO_FB&) = delete;
    UZO_FB& operator=(const UZO_FB&) = delete;

    // The block joins the board of that slot (false: no such board).
    bool Attach(ACC* manager, int boardIndex, const char* blockName);
    virtual void Prepare() {}
    virtual bool Create(UZO_BOARD* board);
    uint32_t FindSignal(const char* signal) const;
    void LinkInput(const char* signal, uint32_t source);
    void LinkOutput(uint32_t destination, const char* signal);
    bool WriteParameter(int index);
    bool WriteObject(int index, int subindex, int32_t value);
    // The rate of the block's reports (the block window's 5 while open, 0 closed); kept and
    // sent again whenever the block is made anew. The caller holds neither the board's
    // block-list lock nor the life lock, and keeps the board alive.
    void SetOutputRefresh(int rate);
    // What a refresh sends (read under the board's block-list lock, sent without it).
    struct RefreshPlan {
        int32_t output = 0, alarm = 0, alarmPdo = 0;
    };
    RefreshPlan PlanRefresh(int rate);
    static bool SendRefresh(UZO_BOARD* board, const RefreshPlan& plan, int rate);
    void SendInputs();
    // The board's image of one PDO (input words only where linked).
    void TakeWord(bool input, int pdoIndex, uint64_t value);

    // Tells this block from a later one made in its place (the monitors follow it by this).
    const uint64_t serial;

    uint64_t Input(int pdoIndex) const;
    uint64_t Output(int pdoIndex) const;
    void SetInput(int pdoIndex, uint64_t value);
    // One 32-bit word of the input image (word 0 = PDO 1 low).
    void SetInputWord(int word, int32_t value);
    int32_t InputWord(int word) const;
    int32_t OutputWord(int word) const;

    char name[32] = {};
    int32_t blockNumber = 0;
    int32_t inputs[4][2] = {};
    int32_t outputs[4][2] = {};
    int32_t parameters[kParameters] = {};
    float computed[3] = {};
    uint8_t floatFlags[40] = {};  // 8 input words, 8 output words, 16 parameters, 8 computed
    const UZO_FB_SIGNAL* signals = nullptr;
    const char* const* parameterNames = nullptr;
    const char* const* computedNames = nullptr;
    uint64_t linkMasks[4] = {};
    UZO_BOARD* board = nullptr;
    int32_t kind = 0;
    int32_t parameterCount = 0;
    uint64_t lastSent[4] = {};
    bool sentOnce[4] = {};
    uint8_t inputPdoCount = 0;
    std::vector<Link> inputLinks;
    std::vector<Link> outputLinks;
    // Made again by a board's restore while a window may plan a refresh from them.
    std::atomic<int32_t> outputReportId{0};
    std::atomic<int32_t> alarmReportId{0};
    int32_t alarmPdo = 0;
    int32_t refreshRate = 0;  // the reports' rate asked for (written under the block-list lock)
    int32_t sentRate = 0;     // the rate the board was last sent (under the board's blockSetupMutex_)

  protected:
    void Leave();
};

class UZO_FB_SELECTOR : public UZO_FB {
  public:
    UZO_FB_SELECTOR();
    ~UZO_FB_SELECTOR() override { Leave(); }
};

class UZO_FB_DELTA : public UZO_FB {
  public:
    UZO_FB_DELTA();
    ~UZO_FB_DELTA() override { Leave(); }
};

class UZO_FB_PID : public UZO_FB {
  public:
    UZO_FB_PID();
    ~UZO_FB_PID() override { Leave(); }
    void Prepare() override;
    void SetSetPoint(int32_t value);
    void SetSetPoint(float value);
};

class UZO_FB_COMPUTE : public UZO_FB {
  public:
    static constexpr int kInstructions = 64;
    UZO_FB_COMPUTE();
    ~UZO_FB_COMPUTE() override { Leave(); }
    bool Create(UZO_BOARD* board) override;
    // Replaces the instructions with the formula's; false when it has more statements than
    // the table holds (the first 64 are kept).
    bool CompileFormula(const char* text);

    uint32_t instructions[kInstructions] = {};
    int32_t instructionCount = 0;
};
