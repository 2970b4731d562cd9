// This device's settings: its name, its downloads folder, and the version with
// the latest one the online service knows.
(function () {
  'use strict';

  var desktop_systems = ['windows', 'linux', 'mac'];
  var support_address = 'support@example.invalid';

  quorlin_app.directive('settings', ['$rootScope', '$timeout', 'ZelkBridge', 'ZelkDevice', 'ZelkUtils', 'ZelkFocus',
    function ($rootScope, $timeout, ZelkBridge, ZelkDevice, ZelkUtils, ZelkFocus) {
      return {
        restrict: 'E',
        scope: true,
        templateUrl: 'scripts/fragments/settings.html',
        link: function (scope, element) {
          scope.device = {};
          // Kept in an object of its own: the input lives in a child scope.
          scope.editor = { alias_is_editing: false };
          scope.small_screen_at_start = $rootScope.small_screen;
          scope.support_address = support_address;

          scope.has_downloads_folder = function () {
            return desktop_systems.indexOf(scope.device.os) !== -1;
          };
          // Green when up to date, red when a newer version is known; no known
          // version (no online service, no answer) is no error: plain grey.
          scope.latest_version_colour = function () {
            if (!scope.device.latest_app_version) return '#727272';
            return scope.device.latest_app_version === scope.device.app_version ? 'green' : '#D32F2F';
          };

          scope.change_alias = function () {
            var alias = scope.device.alias;
            if (scope.editor.alias_is_editing && typeof alias === 'string' && alias.length > 1) {
              ZelkBridge.request('/new_settings', { alias: alias }, angular.noop);
            }
            scope.editor.alias_is_editing = !scope.editor.alias_is_editing;
            // The box takes the keys typed next; once it goes, its link does.
            $timeout(function () {
              var target = element[0].querySelector(scope.editor.alias_is_editing ? '.alias_input' : '.change_alias');
              if (target) target.focus();
            });
          };
          // Back to the list, on the button that opened the settings.
          scope.back = function () {
            $rootScope.switch_page('home');
            ZelkFocus.when_shown(function () { return document.querySelector('home .settings_button'); });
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
