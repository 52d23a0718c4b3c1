// Whole frames of a packer-built room drawn by the room renderer on the
// headless software device and compared with golden images: background
// colour and image layers, sprite and instance elements at depths, a Draw
// event in place of the sprite, two views with different cameras into the
// application surface, the GUI pass; then the frame's switches and faults.
#include "core/builtin_variables.h"
#include "core/ref_kind.h"
#include "view_fixture.h"

using namespace viewtest;

namespace {

enum Sprites { kSprRed, kSprGreen, kSprBlue, kSprYellow, kSprWhite };

class RoomRenderTest : public ViewTest {
 protected:
  void MakeSprites() {
    ASSERT_EQ(Solid(4, 4, kRed), kSprRed);
    ASSERT_EQ(Solid(4, 4, kGreen), kSprGreen);
    ASSERT_EQ(Solid(8, 8, kBlue), kSprBlue);
    ASSERT_EQ(Solid(2, 2, kYellow), kSprYellow);
    ASSERT_EQ(Solid(2, 2, kWhite), kSprWhite);
  }

  // obj_red and obj_green draw their sprites; obj_marker has a Draw event
  // (routine 1: yellow at its position) and a Draw GUI event (routine 0:
  // white at GUI (60, 28)).
  std::vector<std::optional<packer::ObjectDesc>> Objects() {
    packer::ObjectDesc red, green, marker;
    red.name = "obj_red";
    red.sprite = kSprRed;
    green.name = "obj_green";
    green.sprite = kSprGreen;
    marker.name = "obj_marker";
    marker.events = {Ev(kEventDraw, kDrawGui, 0), Ev(kEventDraw, kDrawNormal, 1)};
    Action(0) = [](CInstance*) { Sprite_Get(kSprWhite)->Draw(0, 60, 28, 1, 1, 0, 0xFFFFFF, 1); };
    Action(1) = [](CInstance* self) { Sprite_Get(kSprYellow)->Draw(0, self->x, self->y, 1, 1, 0, 0xFFFFFF, 1); };
    return {red, green, marker};
  }

  packer::RoomDesc Room(bool views) {
    packer::RoomDesc room;
    room.name = "rm_view";
    room.width = kW;
    room.height = kH;
    room.viewsEnabled = views;
    if (views) {
      packer::RoomViewDesc a;
      a.visible = true;
      a.xview = 0, a.yview = 0, a.wview = 32, a.hview = 32;
      a.xport = 0, a.yport = 0, a.wport = 32, a.hport = 32;
      packer::RoomViewDesc b = a;
      b.wview = 16, b.hview = 16;  // twice the size of view 0
      b.xport = 32;
      room.views[0] = a;
      room.views[1] = b;
    }
    packer::RoomInstanceDesc red, green, marker;
    red.x = 10, red.y = 10, red.object = 0, red.id = 100001;
    green.x = 12, green.y = 12, green.object = 1, green.id = 100002;
    marker.x = 20, marker.y = 4, marker.object = 2, marker.id = 100003;
    room.instances = {red, green, marker};
    packer::RoomLayerDesc back, image, inst, front, assets;
    back.name = "Back", back.id = 1, back.type = 1, back.depth = 300, back.bgColour = 0xFF800000u;
    image.name = "Image", image.id = 2, image.type = 1, image.depth = 200, image.bgSprite = kSprBlue;
    image.xoffset = 8, image.yoffset = 8;
    inst.name = "Inst", inst.id = 3, inst.type = 2, inst.depth = 100, inst.instanceIds = {100001};
    front.name = "Front", front.id = 4, front.type = 2, front.depth = 50, front.instanceIds = {100002, 100003};
    assets.name = "Assets", assets.id = 5, assets.type = 3, assets.depth = 150;
    packer::RoomSpriteDesc yellow;
    yellow.index = kSprYellow, yellow.x = 2, yellow.y = 2;
    assets.sprites = {yellow};
    room.layers = {front, inst, assets, image, back};
    return room;
  }
};

}  // namespace

TEST_F(RoomRenderTest, TwoViewsLayersInstancesAndGuiMatchTheGolden) {
  MakeSprites();
  Enter(Objects(), Room(true));
  Room_RenderFrame();
  EXPECT_TRUE(Raised().empty()) << Raised().front();

  // Independently of the golden: the green instance (front layer) covers the
  // red one; view 1 shows the room's top-left quarter at twice the size.
  std::vector<std::string> s = Screen();
  ASSERT_EQ(s.size(), size_t(kH));
  EXPECT_EQ(s[0][0], 'N');
  EXPECT_EQ(s[2][2], 'Y');
  EXPECT_EQ(s[9][9], 'B');
  EXPECT_EQ(s[11][11], 'R');
  EXPECT_EQ(s[13][13], 'G');
  EXPECT_EQ(s[4][20], 'Y');   // the Draw event ran instead of a sprite
  EXPECT_EQ(s[4][36], 'Y');   // room (2, 2) through view 1
  EXPECT_EQ(s[22][52], 'R');  // room (10, 10) through view 1
  EXPECT_EQ(s[28][60], 'W');  // the Draw GUI event, over everything
  ExpectGolden("two_views.txt");
}

TEST_F(RoomRenderTest, ViewsOffDrawsTheWholeRoomOnceWithTheGuiScaled) {
  MakeSprites();
  Enter(Objects(), Room(false));
  // Half the window in GUI units: GUI (60, 28) lands beyond the window; (10, 5)
  // lands at window (20, 10).
  Action(0) = [](CInstance*) { Sprite_Get(kSprWhite)->Draw(0, 10, 5, 1, 1, 0, 0xFFFFFF, 1); };
  RValue r{};
  RValue args[2] = {};
  RValue_FromReal(&args[0], kW / 2);
  RValue_FromReal(&args[1], kH / 2);
  F_DisplaySetGuiSize(r, nullptr, nullptr, 2, args);
  Room_RenderFrame();
  EXPECT_TRUE(Raised().empty());
  std::vector<std::string> s = Screen();
  ASSERT_EQ(s.size(), size_t(kH));
  EXPECT_EQ(s[13][13], 'G');
  EXPECT_EQ(s[4][20], 'Y');
  EXPECT_EQ(s[22][52], 'N');  // no second view
  for (int y = 10; y < 14; y++)
    for (int x = 20; x < 24; x++) EXPECT_EQ(s[y][x], 'W') << x << "," << y;
  EXPECT_EQ(s[9][20], 'N');
}

TEST_F(RoomRenderTest, AnInvisibleInstanceGetsNoDrawEventAndNoSprite) {
  MakeSprites();
  Enter(Objects(), Room(false));
  int draws = 0;
  Action(1) = [&](CInstance*) { draws++; };
  Instance_FindById(100003)->instFlags &= ~kInstFlagVisible;
  Instance_FindById(100002)->instFlags &= ~kInstFlagVisible;
  Room_RenderFrame();
  EXPECT_EQ(draws, 0);
  std::vector<std::string> s = Screen();
  EXPECT_EQ(s[13][13], 'R');  // the hidden green no longer covers red
}

TEST_F(RoomRenderTest, ApplicationSurfaceSwitchedOffDrawsStraightIntoTheWindow) {
  MakeSprites();
  Enter(Objects(), Room(false));
  Room_RenderFrame();
  int32_t first = AppSurface_State().id;
  EXPECT_TRUE(GR_Surface_Exists(first));
  RValue r{}, off{};
  RValue_FromReal(&off, 0.5);  // the test is strictly above one half
  F_ApplicationSurfaceEnable(r, nullptr, nullptr, 1, &off);
  GR_D3D_Clear(kBlack, 1.0f, 0, 7);
  Room_RenderFrame();
  EXPECT_FALSE(GR_Surface_Exists(first));
  EXPECT_EQ(AppSurface_State().id, kNoApplicationSurface);
  EXPECT_EQ(Screen()[13][13], 'G');
  // Back on: made again at the size it had when switched off.
  RValue on{};
  RValue_FromReal(&on, 1);
  F_ApplicationSurfaceEnable(r, nullptr, nullptr, 1, &on);
  Room_RenderFrame();
  EXPECT_TRUE(GR_Surface_Exists(AppSurface_State().id));
  EXPECT_EQ(AppSurface_State().width, kW);
  EXPECT_EQ(Screen()[13][13], 'G');
}

TEST_F(RoomRenderTest, ASurfaceTargetLeftSetRaisesTheUnbalancedStackError) {
  MakeSprites();
  int32_t extra = GR_Surface_Create(8, 8, -1, 6);
  Enter(Objects(), Room(false));
  Action(0) = [extra](CInstance*) { GR_Surface_SetTarget(0, extra, -1); };
  Room_RenderFrame();
  ASSERT_EQ(Raised().size(), 1u);
  EXPECT_EQ(Raised()[0], "Unbalanced surface stack. You MUST use surface_reset_target() for each set. {1}\n");
  GR_Surface_ResetTarget();
}

TEST_F(RoomRenderTest, PortScaleFollowsTheApplicationSurfaceOverThePorts) {
  MakeSprites();
  packer::RoomDesc room = Room(true);
  room.views[0].wport = 320, room.views[0].hport = 240;
  room.views[1].xport = 320, room.views[1].wport = 320, room.views[1].hport = 240;
  Enter(Objects(), room);
  AppSurface_State().width = 1280;
  AppSurface_State().height = 480;
  Views_Prepare();
  float sx = 0, sy = 0;
  Room_GetPortScale(&sx, &sy);
  EXPECT_FLOAT_EQ(sx, 2.0f);
  EXPECT_FLOAT_EQ(sy, 2.0f);
}

TEST_F(RoomRenderTest, ScreenSizeAtRoomStartCoversTheVisiblePorts) {
  MakeSprites();
  packer::RoomDesc room = Room(true);
  room.views[1].visible = false;
  room.views[0].wport = 4, room.views[0].hport = 4;
  Enter(Objects(), room);
  GR_D3D_DisplayBlock() = RunnerDisplayBlock{1000, 1000};
  Room_ResizeApplicationSurface();
  int w = 0, h = 0;
  GR_D3D_GetScreenSize(&w, &h);
  EXPECT_EQ(w, 8);
  EXPECT_EQ(h, 8);
}

TEST_F(RoomRenderTest, ResizingTheApplicationSurfaceWaitsForTheNextFrame) {
  MakeSprites();
  Enter(Objects(), Room(false));
  Room_RenderFrame();
  int32_t id = AppSurface_State().id;
  ASSERT_TRUE(GR_Surface_Exists(id));
  AppSurface_RequestResize(32, 16);
  EXPECT_EQ(GR_Surface_GetWidth(id), kW);
  Room_RenderFrame();
  EXPECT_EQ(AppSurface_State().id, id);
  EXPECT_EQ(GR_Surface_GetWidth(id), 32);
  EXPECT_EQ(AppSurface_State().height, 16);
  EXPECT_FALSE(AppSurface_State().resizePending);
  // The room drawn at half size into it comes back to full size in the window.
  std::vector<std::string> s = Screen();
  EXPECT_EQ(s[13][13], 'G');
  EXPECT_EQ(s[27][27], 'N');
}

namespace {
std::vector<std::string>& Registered() {
  static std::vector<std::string> r;
  return r;
}
}  // namespace

TEST_F(RoomRenderTest, VisibleViewsAreRegisteredWithTheirCamerasEachFrame) {
  MakeSprites();
  Enter(Objects(), Room(true));
  RoomWindowHooks w;
  w.viewPortRegister = [](int slot, float xp, float, float wp, float, float vx, float, float vw, float, float,
                          int32_t surface, int32_t) {
    Registered().push_back(std::to_string(slot) + ":" + std::to_string(int(xp)) + "+" + std::to_string(int(wp)) +
                           " view " + std::to_string(int(vx)) + "+" + std::to_string(int(vw)) + " s" +
                           std::to_string(surface));
  };
  w.viewPortUnregister = [](int slot) { Registered().push_back("-" + std::to_string(slot)); };
  Room_SetWindowHooks(w);
  Registered().clear();
  Views_Prepare();
  Room_SetWindowHooks(RoomWindowHooks{});
  std::vector<std::string> want = {"-0", "0:0+32 view 0+32 s-1", "-1", "1:32+32 view 0+16 s-1"};
  for (int i = 2; i < kRoomViewCount; i++) want.push_back("-" + std::to_string(i));
  EXPECT_EQ(Registered(), want);
}

TEST_F(RoomRenderTest, AViewWithASurfaceDrawsIntoItInsteadOfItsPort) {
  MakeSprites();
  Enter(Objects(), Room(true));
  int32_t target = GR_Surface_Create(16, 16, -1, 6);
  live->views[1].surfaceId = target;
  Room_RenderFrame();
  EXPECT_TRUE(Raised().empty());
  std::vector<std::string> s = Screen();
  EXPECT_NE(s[22][52], 'R');  // the second port no longer shows view 1
  EXPECT_EQ(s[11][11], 'R');  // view 0 as before
  // View 1's 16 x 16 room corner filled the surface one to one.
  auto px = GR_Surface_Screenshot_Part(target, 0, 0, 16, 16);
  ASSERT_EQ(px.size(), 16u * 16u * 4u);
  auto at = [&](int x, int y) {
    uint32_t c;
    std::memcpy(&c, &px[size_t(y * 16 + x) * 4], 4);
    return c;
  };
  EXPECT_EQ(at(2, 2), kYellow);
  EXPECT_EQ(at(11, 11), kRed);
  EXPECT_EQ(at(13, 13), kGreen);
  EXPECT_EQ(at(0, 0), kNavy);
}
