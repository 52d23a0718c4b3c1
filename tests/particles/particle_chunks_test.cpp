// PSEM and PSYS as the packer writes them: the fields each record fills,
// asset instantiation order, and damaged chunks.
#include <cstring>

#include "packer/data_file.h"
#include "packer/particle_chunks.h"
#include "particles_fixture.h"

namespace {

using parttest::ParticlesTest;

// Packs emitter and system descriptions into a data file image, finds the PSEM or PSYS chunk in it
// and hands that to the real reader. The tests then look at the templates, types and assets the
// reader filled, and at the systems made from them. Asset emitter lists hold plain template
// positions that are resolved only when a system is created, so the two chunks can be loaded in
// either order. The damage test spoils copies of one good image and resets the global tables
// before each load.
struct Packed {
  std::vector<uint8_t> image;
  // Walks the chunks from byte 8: four bytes of tag, four of size, then the body. A chunk at 8
  // with a 100-byte body puts the next one at 116. The view points into image, so this object must
  // outlive it and the vector must not be resized meanwhile.
  ChunkView View(const char* tag) {
    size_t at = 8;
    while (at + 8 <= image.size()) {
      uint32_t size;
      std::memcpy(&size, &image[at + 4], 4);
      if (std::memcmp(&image[at], tag, 4) == 0)
        return ChunkView{Chunk_Tag("PSEM"), &image[at + 8], size, image.data(), static_cast<uint32_t>(image.size())};
      at += 8 + size;
    }
    ADD_FAILURE() << "no chunk " << tag;
    return ChunkView{};
  }
};

// Runs the packer on both lists. An entry of std::nullopt keeps its position but yields no object
// when loaded.
Packed Pack(const std::vector<std::optional<packer::ParticleEmitterDesc>>& emitters,
            const std::vector<std::optional<packer::ParticleSystemDesc>>& systems) {
  packer::DataFile file;
  file.AddChunk("GEN8");
  // The systems first: PSYS names PSEM positions, so the order does not matter.
  EXPECT_TRUE(packer::Chunk_AddParticleSystems(file, systems));
  EXPECT_TRUE(packer::Chunk_AddParticleEmitters(file, emitters));
  file.AddChunk("STRG");
  packer::PackResult result = file.Build();
  EXPECT_TRUE(result.Ok()) << result.error;
  return Packed{std::move(result.image)};
}

// The field values differ from one another where they can, so two fields read in swapped order
// would show up.
TEST_F(ParticlesTest, PackedRecordsFillTemplatesTypesAndAssets) {
  packer::ParticleEmitterDesc e;
  e.name = "Sparkle";
  e.mode = 1;
  e.number = 2.5f;
  e.delayMin = 3, e.delayMax = 7, e.delayUnit = 0;
  e.distribution = 1, e.regionShape = 2;
  // The region is packed as centre and size but checked as edges: 100 with width 40 gives 80 to
  // 120, and 50 with height 20 gives 40 to 60.
  e.centreX = 100, e.centreY = 50, e.width = 40, e.height = 20;
  e.shape = 4, e.frame = 2.9f, e.animate = false;
  // The top byte is the alpha: 0x80 becomes 128 / 255 and 0x00 becomes 0.
  e.colours = {0x80112233u, 0xFF445566u, 0x00778899u};
  e.additive = true;
  e.lifeMin = 10.7f, e.lifeMax = 20.2f;
  e.sizes = {0.5f, 1.5f, 0.25f, 0.75f, 0.01f, 0.02f, 0.03f, 0.04f};
  // Four-value groups go in as minimum, maximum, increment and wiggle, so the wiggle read back is
  // 4.
  e.speed = {1, 2, 3, 4};
  e.gravAmount = 0.2f, e.gravDir = 90;
  e.direction = {10, 20, 30, 40};
  e.angle = {5, 6, 7, 8};
  e.angleRelative = true;
  e.deathType = 3, e.deathNumber = -3, e.stepType = 2, e.stepNumber = 1;
  packer::ParticleSystemDesc s;
  s.name = "Fountain";
  s.xOrigin = 4, s.yOrigin = -5, s.drawOrder = 1, s.globalSpace = true;
  // Pack gets e, c, b, so position 1 is "C" and position 2 is "B". The list reads Sparkle, B, C,
  // and the created system holds it backwards.
  s.emitters = {0, 2, 1};
  packer::ParticleEmitterDesc b = e, c = e;
  b.name = "B", c.name = "C";
  c.enabled = false;
  Packed p = Pack({e, c, b}, {std::nullopt, s});
  // PSYS goes first on purpose: an asset must load while the templates it names do not exist yet.
  ASSERT_TRUE(PSYS_Load(p.View("PSYS")));
  ASSERT_TRUE(PSEM_Load(p.View("PSEM")));

  const ParticleEmitter* t = ParticleTemplate_Get(0);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->name, "Sparkle");
  EXPECT_EQ(t->mode, 1);
  EXPECT_FLOAT_EQ(t->number, 2.5f);
  EXPECT_EQ(t->delayMin, 3);
  EXPECT_EQ(t->delayMax, 7);
  EXPECT_EQ(t->delayUnit, 0);
  EXPECT_EQ(t->distribution, 1);
  EXPECT_EQ(t->shape, 2);
  EXPECT_EQ((std::vector<float>{t->xMin, t->xMax, t->yMin, t->yMax}), (std::vector<float>{80, 120, 40, 60}));
  const ParticleType* pt = ParticleType_Get(t->type);
  ASSERT_NE(pt, nullptr);
  EXPECT_EQ(pt->colourMode, 2);
  EXPECT_EQ(pt->colour[0], 0x80112233u);  // the whole word, alpha byte included
  EXPECT_FLOAT_EQ(pt->alpha[0], 128.0f / 255.0f);
  EXPECT_FLOAT_EQ(pt->alpha[2], 0);
  // Frame and lives are packed as floats and cut to integers: 2.9 to 2, 10.7 to 10, 20.2 to 20.
  EXPECT_EQ(pt->subimage, 2);
  EXPECT_FALSE(pt->animate);
  EXPECT_TRUE(pt->additive);
  EXPECT_EQ(pt->lifeMin, 10);
  EXPECT_EQ(pt->lifeMax, 20);
  EXPECT_FLOAT_EQ(pt->sizeYMax, 0.75f);
  EXPECT_FLOAT_EQ(pt->sizeYWiggle, 0.04f);
  EXPECT_FLOAT_EQ(pt->speedWiggle, 4);
  EXPECT_FLOAT_EQ(pt->gravDir, 90);
  EXPECT_FLOAT_EQ(pt->dirIncr, 30);
  EXPECT_FLOAT_EQ(pt->angMax, 6);
  EXPECT_TRUE(pt->angRelative);
  EXPECT_EQ((std::vector<int32_t>{pt->deathType, pt->deathNumber, pt->stepType, pt->stepNumber}),
            (std::vector<int32_t>{3, -3, 2, 1}));
  // Three emitters make three types of their own.
  EXPECT_EQ(ParticleType_Stats().live, 3);

  EXPECT_FALSE(ParticleSystemAsset_Exists(0));
  const ParticleSystemAsset* a = ParticleSystemAsset_Get(1);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->name, "Fountain");
  EXPECT_EQ(a->index, 1);
  EXPECT_EQ(a->emitters, (std::vector<int32_t>{0, 2, 1}));

  // The system's emitters run last template to first; new to old; the
  // enabled burst emitter with a delay waits, the disabled one never fires.
  const int32_t sys = ParticleSystemAsset_CreateInstance(1, -1, true, nullptr, -1);
  const ParticleSystem* ps = ParticleSystem_Get(sys);
  ASSERT_NE(ps, nullptr);
  ASSERT_EQ(ps->emitters.size(), 3u);
  EXPECT_EQ(ps->emitters[0]->name, "C");
  EXPECT_EQ(ps->emitters[1]->name, "B");
  EXPECT_EQ(ps->emitters[2]->name, "Sparkle");
  EXPECT_FALSE(ps->oldToNew);
  EXPECT_TRUE(ps->globalSpace);
  EXPECT_EQ(ps->xOrigin, 4);
  // Sparkle and B wait for their delay of 3 to 7 and C is disabled, so creation leaves no
  // particle.
  EXPECT_EQ(ParticleSystem_ParticleCount(sys), 0);
}

// With mode 1 and no delay set, the burst happens inside the create call, without any update.
TEST_F(ParticlesTest, BurstEmitterWithoutDelayBurstsAtCreation) {
  packer::ParticleEmitterDesc e;
  e.mode = 1;
  e.number = 3;
  packer::ParticleSystemDesc s;
  s.emitters = {0, 7};  // 7 names no template: skipped
  Packed p = Pack({e}, {s});
  ASSERT_TRUE(PSEM_Load(p.View("PSEM")));
  ASSERT_TRUE(PSYS_Load(p.View("PSYS")));
  const int32_t sys = ParticleSystemAsset_CreateInstance(0, -1, true, nullptr, -1);
  EXPECT_EQ(ParticleSystem_Get(sys)->emitters.size(), 1u);
  EXPECT_EQ(ParticleSystem_ParticleCount(sys), 3);
}

TEST_F(ParticlesTest, DamagedChunksLeaveEmptyEntries) {
  packer::ParticleEmitterDesc e;
  packer::ParticleSystemDesc s;
  s.emitters = {0};
  // Two entries per chunk, so that damage to one shows whether the reader still fills the other.
  Packed good = Pack({e, e}, {s, s});
  // Copies bytes because a word inside the image need not be aligned.
  auto word = [](std::vector<uint8_t>& image, size_t at, uint32_t v) { std::memcpy(&image[at], &v, 4); };
  struct Case {
    const char* what;
    const char* tag;
    // Changes the packed image (body at `body`, chunk size `size`).
    void (*spoil)(Packed& p, size_t body, uint32_t size, decltype(word)& w);
    bool accepted;       // the reader takes the chunk
    int32_t goodEntries;  // entries that stay filled
  };
  // In both chunks the count is at body + 4 and the record offsets follow from body + 8. The count
  // 0x40000000 times 4 wraps to 0 in 32 bits, so a size check done in 32 bits would let it
  // through.
  const Case cases[] = {
      {"count past the chunk", "PSEM", [](Packed& p, size_t body, uint32_t, decltype(word)& w) { w(p.image, body + 4, 0x40000000); },
       false, 0},
      {"record offset past the file", "PSEM",
       [](Packed& p, size_t body, uint32_t, decltype(word)& w) { w(p.image, body + 8, 0xFFFFFF00u); }, true, 1},
      {"record cut by the file end", "PSEM",
       [](Packed& p, size_t body, uint32_t, decltype(word)& w) {
         // The second record now starts inside the file, 16 bytes before its end, but its fields
         // run past it.
         w(p.image, body + 12, static_cast<uint32_t>(p.image.size() - 16));
       },
       true, 1},
      {"name offset 0", "PSEM",
       [](Packed& p, size_t body, uint32_t, decltype(word)& w) {
         uint32_t rec;
         std::memcpy(&rec, &p.image[body + 8], 4);
         // The name offset is the first word of a record.
         w(p.image, rec, 0);
       },
       true, 1},
      {"name past the file", "PSEM",
       [](Packed& p, size_t body, uint32_t, decltype(word)& w) {
         uint32_t rec;
         std::memcpy(&rec, &p.image[body + 8], 4);
         w(p.image, rec, 0xFFFFFFF0u);
       },
       true, 1},
      {"negative emitter count", "PSYS",
       [](Packed& p, size_t body, uint32_t, decltype(word)& w) {
         uint32_t rec;
         std::memcpy(&rec, &p.image[body + 8], 4);
         // The emitter count is at 0x14 in the record; this value is negative when read as a
         // signed integer.
         w(p.image, rec + 0x14, 0x80000000u);
       },
       true, 1},
      {"emitter count past the file", "PSYS",
       [](Packed& p, size_t body, uint32_t, decltype(word)& w) {
         uint32_t rec;
         std::memcpy(&rec, &p.image[body + 12], 4);
         // A positive count this time, larger than the whole file.
         w(p.image, rec + 0x14, 0x10000000u);
       },
       true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Templates, types and assets are global, and anything left from the row before would be
    // counted as filled.
    Particle_ResetAll();
    ParticleAsset_ResetAll();
    debug.lines.clear();
    Packed p = good;
    ChunkView v = p.View(c.tag);
    // The view was taken before the damage, and the pointer difference turns its body back into an
    // image offset. Spoiling overwrites bytes in place, so the view stays valid.
    c.spoil(p, static_cast<size_t>(v.body - p.image.data()), v.size, word);
    const bool psem = std::strcmp(c.tag, "PSEM") == 0;
    EXPECT_EQ(psem ? PSEM_Load(v) : PSYS_Load(v), c.accepted);
    int32_t filled = 0;
    for (int32_t i = 0; i < 2; ++i) filled += psem ? ParticleTemplate_Get(i) != nullptr : ParticleSystemAsset_Exists(i);
    EXPECT_EQ(filled, c.goodEntries);
    EXPECT_FALSE(debug.lines.empty());
    // A damaged emitter leaves no particle type behind.
    if (psem) {
      EXPECT_EQ(ParticleType_Stats().live, filled);
    }
  }
}

}  // namespace
