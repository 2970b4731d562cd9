// This device's settings: its name, its downloads folder, and the version with
// the latest one the online service knows.
(function () {
  'use strict';

  var desktop_systems = ['windows', 'linux', 'mac'];
  var support_address = 'support@example.invalid';

  quorlin_app.directive('settings', ['$rootScope', 'ZelkBridge', 'ZelkDevice', 'ZelkUtils',
    function ($rootScope, ZelkBridge, ZelkDevice, ZelkUtils) {
      return {
        restrict: 'E',
        scope: true,
        template:
          '<div class="fragment settings-view">' +
          '  <div class="profile default-primary-color">' +
          '    <div class="profile_content">' +
          '      <table><tr>' +
          '        <td style="width: 60px;">' +
          '          <div class="button accent-color back_button" ng-if="small_screen_at_start"' +
          '               ng-click="switch_page(\'home\')"><img src="images/icons/arrowlefta.png" alt="" style="width: 50px;"></div>' +
          '          <img ng-if="!small_screen_at_start" src="images/icons/settings.png" alt="" style="width: 50px;">' +
          '        </td>' +
          '        <td><h1>{{ \'_settings\' | translate }}</h1></td>' +
          '      </tr></table>' +
          '    </div>' +
          '  </div>' +
          '  <div class="settings_column" style="position: absolute; top: 130px; left: 0; right: 0; bottom: 0;' +
          '       overflow-y: auto; padding-bottom: 100px;">' +
          '    <div class="setting setting_alias">' +
          '      {{ \'_device_alias\' | translate }}: <br>' +
          '      <b ng-if="!editor.alias_is_editing" ng-bind="device.alias"></b>' +
          '      <input type="text" class="alias_input" ng-if="editor.alias_is_editing" ng-model="device.alias"' +
          '             ng-enter="change_alias()">' +
          '      <br><a href="" class="change_alias" ng-click="change_alias()">{{ \'_change\' | translate }}</a>' +
          '    </div>' +
          '    <div class="setting setting_downloads" ng-if="has_downloads_folder()">' +
          '      {{ \'_downloads_folder\' | translate }} : <br>' +
          '      <b ng-if="!device.downloads_folder">{{ \'_automatic\' | translate }}</b>' +
          '      <b ng-if="device.downloads_folder" ng-bind="device.downloads_folder"></b>' +
          '      <br><a href="" class="change_folder" ng-click="change_downloads_folder()">{{ \'_change\' | translate }}</a>' +
          '      <a href="" class="reset_folder" ng-if="device.downloads_folder" ng-click="reset_downloads_folder()"' +
          '         style="margin-left: 10px;">Reset</a>' +
          '    </div>' +
          '    <div class="setting setting_version">' +
          '      {{ \'_app_version\' | translate }}: <span ng-bind="device.app_version"></span><br>' +
          '      {{ \'_latest_update\' | translate }}: ' +
          '      <span class="latest_version" ng-style="{ color: is_current() ? \'green\' : \'#D32F2F\' }">' +
          '        {{ device.latest_app_version || \'Unknown\' }}' +
          '      </span>' +
          '    </div>' +
          '    <div class="setting">Email Support: <b ng-bind="support_address"></b></div>' +
          '    <div class="setting">' +
          '      <b>Disclaimer:</b> No devices or Wi-Fi networks were harmed in the making of this software' +
          '      <img src="images/icons/laugh.png" alt="" style="height: 14px;">' +
          '    </div>' +
          '  </div>' +
          '</div>',
        link: function (scope) {
          scope.device = {};
          // Kept in an object of its own: the input lives in a child scope.
          scope.editor = { alias_is_editing: false };
          scope.small_screen_at_start = $rootScope.small_screen;
          scope.support_address = support_address;

          scope.has_downloads_folder = function () {
            return desktop_systems.indexOf(scope.device.os) !== -1;
          };
          scope.is_current = function () {
            return !!scope.device.latest_app_version && scope.device.latest_app_version === scope.device.app_version;
          };

          scope.change_alias = function () {
            var alias = scope.device.alias;
            if (scope.editor.alias_is_editing && typeof alias === 'string' && alias.length > 1) {
              ZelkBridge.request('/new_settings', { alias: alias }, angular.noop);
            }
            scope.editor.alias_is_editing = !scope.editor.alias_is_editing;
          };
          scope.change_downloads_folder = function () {
            if (ZelkBridge.change_downloads_folder) ZelkBridge.change_downloads_folder();
          };
          scope.reset_downloads_folder = function () {
            ZelkBridge.request('/reset_downloads_folder', {}, angular.noop);
          };

          ZelkDevice.update(scope);
          $rootScope.check_updates();
          ZelkUtils.on_native(scope, 'device_updated', function () { ZelkDevice.update(scope); });
          scope.$on('latest_app_version', function (event, data) {
            scope.device.latest_app_version = data && data.version;
          });
        }
      };
    }]);
})();
